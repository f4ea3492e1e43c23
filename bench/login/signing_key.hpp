#pragma once
// An Ed25519 key pair held by the load tool, as a device holds its own.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace zarnic::bench {

class SigningKey {
 public:
  // A fresh random key pair; the error names the OpenSSL step that failed.
  static std::expected<SigningKey, std::string> generate();

  // The raw 32-byte public key.
  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }

  // The 64-byte signature of message; the error names the OpenSSL step that
  // failed. Safe to call from several threads on one key.
  std::expected<std::array<std::uint8_t, 64>, std::string> sign(std::span<const std::uint8_t> message) const;

 private:
  struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };

  SigningKey(std::unique_ptr<EVP_PKEY, PkeyFree> key, const std::array<std::uint8_t, 32>& public_key)
      : key_(std::move(key)), public_key_(public_key) {}

  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
  std::array<std::uint8_t, 32> public_key_;
};

}  // namespace zarnic::bench
