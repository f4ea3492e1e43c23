#include "crypto/hmac.hpp"

#include <new>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace zarnic::crypto {

namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// Fetching the algorithm walks the provider tables, so it is done once for
// the process; the fetched object is never released.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  return mac;
}

MacCtx new_keyed_context(std::span<const std::uint8_t> key) {
  EVP_MAC* mac = hmac_algorithm();
  if (mac == nullptr) {
    return nullptr;
  }
  MacCtx ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) {
    return nullptr;
  }
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // To EVP_MAC_init a null key pointer means "no key given here", so an empty
  // key still needs a valid address.
  static const std::uint8_t empty_key = 0;
  const std::uint8_t* key_data = key.empty() ? &empty_key : key.data();
  if (EVP_MAC_init(ctx.get(), key_data, key.size(), params) != 1) {
    return nullptr;
  }
  return ctx;
}

std::optional<Sha256Tag> finish(EVP_MAC_CTX* ctx, std::span<const std::uint8_t> message) {
  Sha256Tag tag{};
  std::size_t written = 0;
  if (EVP_MAC_update(ctx, message.data(), message.size()) != 1 ||
      EVP_MAC_final(ctx, tag.data(), &written, tag.size()) != 1 || written != tag.size()) {
    return std::nullopt;
  }
  return tag;
}

}  // namespace

struct HmacSha256Key::State {
  MacCtx ready;
};

Sha256Tag hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  MacCtx ctx = new_keyed_context(key);
  std::optional<Sha256Tag> tag = ctx ? finish(ctx.get(), message) : std::nullopt;
  if (!tag) {
    ERR_clear_error();
    throw std::bad_alloc();
  }
  return *tag;
}

std::expected<HmacSha256Key, std::string> HmacSha256Key::create(std::span<const std::uint8_t> key) {
  MacCtx ctx = new_keyed_context(key);
  if (!ctx) {
    ERR_clear_error();
    return std::unexpected("cannot set up HMAC-SHA256 in OpenSSL");
  }
  return HmacSha256Key(std::make_shared<const State>(State{std::move(ctx)}));
}

std::optional<Sha256Tag> HmacSha256Key::sign(std::span<const std::uint8_t> message) const {
  // Duplicating only reads the prepared context, which is never updated, so
  // concurrent callers need no lock.
  MacCtx ctx(EVP_MAC_CTX_dup(state_->ready.get()));
  std::optional<Sha256Tag> tag = ctx ? finish(ctx.get(), message) : std::nullopt;
  if (!tag) {
    ERR_clear_error();
  }
  return tag;
}

}  // namespace zarnic::crypto
