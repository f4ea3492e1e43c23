#include "signing_key.hpp"

#include <openssl/err.h>

namespace zarnic::bench {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string openssl_failure(const char* step) {
  std::string message = step;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    message += ": ";
    message += text.data();
  }
  ERR_clear_error();
  return message;
}

}  // namespace

std::expected<SigningKey, std::string> SigningKey::generate() {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return std::unexpected(openssl_failure("EVP_PKEY_Q_keygen"));
  std::array<std::uint8_t, 32> public_key{};
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 || length != public_key.size()) {
    return std::unexpected(openssl_failure("EVP_PKEY_get_raw_public_key"));
  }
  return SigningKey(std::move(key), public_key);
}

std::expected<std::array<std::uint8_t, 64>, std::string> SigningKey::sign(std::span<const std::uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md) return std::unexpected(openssl_failure("EVP_MD_CTX_new"));
  // Ed25519 hashes internally, so no digest is named and the message goes in
  // one piece.
  if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
    return std::unexpected(openssl_failure("EVP_DigestSignInit"));
  }
  std::array<std::uint8_t, 64> signature{};
  std::size_t length = signature.size();
  if (EVP_DigestSign(md.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    return std::unexpected(openssl_failure("EVP_DigestSign"));
  }
  return signature;
}

}  // namespace zarnic::bench
