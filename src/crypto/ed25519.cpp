#include "crypto/ed25519.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace zarnic::crypto {

namespace {

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// The field prime, the curve constant d and the exponent of Euler's
// criterion, computed once.
struct Curve {
  Bn p{BN_new()};
  Bn d{BN_new()};
  Bn half_p_minus_1{BN_new()};
};

std::unique_ptr<const Curve> make_curve() {
  auto curve = std::make_unique<Curve>();
  BnCtx ctx(BN_CTX_new());
  Bn numerator(BN_new());
  Bn denominator(BN_new());
  if (!ctx || !numerator || !denominator || !curve->p || !curve->d || !curve->half_p_minus_1) {
    return nullptr;
  }
  BIGNUM* p = curve->p.get();
  // p = 2^255 - 19, d = -121665 / 121666 mod p, (p - 1) / 2.
  const bool ok = BN_set_bit(p, 255) == 1 && BN_sub_word(p, 19) == 1 && BN_set_word(numerator.get(), 121665) == 1 &&
                  BN_set_word(denominator.get(), 121666) == 1 &&
                  BN_mod_inverse(denominator.get(), denominator.get(), p, ctx.get()) != nullptr &&
                  BN_mod_mul(curve->d.get(), numerator.get(), denominator.get(), p, ctx.get()) == 1 &&
                  BN_sub(curve->d.get(), p, curve->d.get()) == 1 && BN_copy(curve->half_p_minus_1.get(), p) != nullptr &&
                  BN_sub_word(curve->half_p_minus_1.get(), 1) == 1 &&
                  BN_rshift1(curve->half_p_minus_1.get(), curve->half_p_minus_1.get()) == 1;
  if (!ok) {
    return nullptr;
  }
  return curve;
}

const Curve* curve() {
  static const std::unique_ptr<const Curve> constants = make_curve();
  return constants.get();
}

// Decompression without computing x: only whether x exists and is non-zero
// matters here.
bool decodes_as_point(std::span<const std::uint8_t, 32> public_key, const Curve& c, BN_CTX* ctx) {
  std::array<std::uint8_t, 32> y_bytes;
  std::copy(public_key.begin(), public_key.end(), y_bytes.begin());
  const bool sign_bit = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  BN_CTX_start(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  BIGNUM* y2 = BN_CTX_get(ctx);
  BIGNUM* u = BN_CTX_get(ctx);
  BIGNUM* v = BN_CTX_get(ctx);
  BIGNUM* x2 = BN_CTX_get(ctx);
  BIGNUM* legendre = BN_CTX_get(ctx);
  const BIGNUM* p = c.p.get();
  bool valid = false;
  // u = y^2 - 1, v = d y^2 + 1, x^2 = u / v, all modulo p, which also takes
  // care of a non-canonical y >= p. v is never zero because -1/d is not a
  // square modulo p, but a failed inverse is still treated as invalid.
  if (legendre != nullptr && BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y) != nullptr &&
      BN_mod_sqr(y2, y, p, ctx) == 1 &&
      BN_mod_sub(u, y2, BN_value_one(), p, ctx) == 1 && BN_mod_mul(v, c.d.get(), y2, p, ctx) == 1 &&
      BN_mod_add(v, v, BN_value_one(), p, ctx) == 1 && BN_mod_inverse(v, v, p, ctx) != nullptr &&
      BN_mod_mul(x2, u, v, p, ctx) == 1) {
    if (BN_is_zero(x2)) {
      // x = 0 has no negative, so a set sign bit names no point.
      valid = !sign_bit;
    } else {
      // Euler's criterion: x^2 has a square root iff x2^((p-1)/2) = 1.
      valid = BN_mod_exp(legendre, x2, c.half_p_minus_1.get(), p, ctx) == 1 && BN_is_one(legendre);
    }
  }
  BN_CTX_end(ctx);
  return valid;
}

}  // namespace

bool is_valid_ed25519_public_key(std::span<const std::uint8_t, 32> public_key) {
  const Curve* c = curve();
  BnCtx ctx(BN_CTX_new());
  const bool valid = c != nullptr && ctx && decodes_as_point(public_key, *c, ctx.get());
  if (!valid) {
    ERR_clear_error();
  }
  return valid;
}

bool verify_ed25519(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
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
