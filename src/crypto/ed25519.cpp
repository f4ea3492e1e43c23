#include "crypto/ed25519.hpp"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "crypto/field25519.hpp"

namespace zarnic::crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// A context that imports Ed25519 keys, with OpenSSL's key manager fetched
// once: EVP_PKEY_new_raw_public_key builds and frees one on every call, which
// costs about as much as the import itself. One per thread, as OpenSSL does
// not promise that a context may be used from several threads at once.
EVP_PKEY_CTX* key_importer() {
  thread_local PkeyCtx importer;
  if (!importer) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr));
    if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1) {
      importer = std::move(ctx);
    }
  }
  return importer.get();
}

// The OpenSSL key for a raw 32-byte public key; null when OpenSSL fails.
Pkey import_public_key(std::span<const std::uint8_t, 32> public_key) {
  EVP_PKEY_CTX* importer = key_importer();
  if (importer == nullptr) {
    return nullptr;
  }
  // The import copies the bytes and never writes through the pointer.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(public_key.data()),
                                        public_key.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(importer, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return Pkey(key);
}

}  // namespace

bool is_valid_ed25519_public_key(std::span<const std::uint8_t, 32> public_key) {
  using namespace field25519;
  const bool sign_bit = (public_key[31] & 0x80) != 0;
  // from_bytes reduces a y >= p instead of refusing it.
  const Fe y = from_bytes(public_key);
  const Fe one = from_small(1);
  const Fe y2 = square(y);
  // x^2 = u / v. v is never zero: -1/d is not a square modulo p.
  const Fe u = y2 - one;
  const Fe v = edwards_d() * y2 + one;
  // The candidate root x = u v^3 (u v^7)^((p - 5) / 8) squares to +-u/v when
  // u/v is a square, and to neither otherwise.
  const Fe v3 = square(v) * v;
  const Fe v7 = square(v3) * v;
  Fe x = u * v3 * pow_p58(u * v7);
  const Fe vx2 = v * square(x);
  if (vx2 != u) {
    if (vx2 != -u) {
      return false;  // u / v is not a square: no point has this y.
    }
    x = x * sqrt_minus_one();
  }
  // x = 0 has no negative, so a set sign bit names no point.
  return !(sign_bit && is_zero(x));
}

bool verify_ed25519(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  const Pkey key = import_public_key(public_key);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  static const std::uint8_t empty_message = 0;
  const std::uint8_t* message_data = message.empty() ? &empty_message : message.data();
  const bool valid = key && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                     EVP_DigestVerify(md.get(), signature.data(), signature.size(), message_data, message.size()) == 1;
  if (!valid) {
    ERR_clear_error();
  }
  return valid;
}

}  // namespace zarnic::crypto
