#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include "crypto/ed25519.hpp"
#include "crypto/field25519.hpp"
#include "crypto/random.hpp"

namespace {

using zarnic::crypto::is_valid_ed25519_public_key;
using zarnic::crypto::verify_ed25519;
using Key = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view hex) {
  const auto bytes = from_hex(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N) << hex;
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

struct Vector {
  Key public_key;
  std::vector<std::uint8_t> message;
  Signature signature;
};

// RFC 8032 section 7.1, TEST 1 to TEST 3.
std::vector<Vector> rfc8032_vectors() {
  return {
      {fixed<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), {},
       fixed<64>("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                 "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")},
      {fixed<32>("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"), from_hex("72"),
       fixed<64>("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                 "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")},
      {fixed<32>("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"), from_hex("af82"),
       fixed<64>("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
                 "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a")},
  };
}

TEST(Ed25519, Rfc8032VectorsVerifyAndAnyFlippedBitIsRefused) {
  const auto vectors = rfc8032_vectors();
  for (std::size_t v = 0; v < vectors.size(); ++v) {
    const Vector& t = vectors[v];
    EXPECT_TRUE(is_valid_ed25519_public_key(t.public_key)) << "vector " << v;
    EXPECT_TRUE(verify_ed25519(t.public_key, t.message, t.signature)) << "vector " << v;

    for (std::size_t bit = 0; bit < t.signature.size() * 8; ++bit) {
      Signature flipped = t.signature;
      flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(verify_ed25519(t.public_key, t.message, flipped)) << "vector " << v << ", bit " << bit;
    }
    std::vector<std::uint8_t> longer = t.message;
    longer.push_back(0);
    EXPECT_FALSE(verify_ed25519(t.public_key, longer, t.signature)) << "vector " << v;
    const Key& other_key = vectors[(v + 1) % vectors.size()].public_key;
    EXPECT_FALSE(verify_ed25519(other_key, t.message, t.signature)) << "vector " << v;
  }
  Vector t = vectors[2];
  t.message[0] ^= 1;
  EXPECT_FALSE(verify_ed25519(t.public_key, t.message, t.signature));
}

// The little-endian encoding of y, with the sign bit of x on top.
Key encoded_point(std::string_view y_hex_big_endian, bool sign_bit) {
  auto bytes = fixed<32>(y_hex_big_endian);
  std::reverse(bytes.begin(), bytes.end());
  if (sign_bit) {
    bytes[31] |= 0x80;
  }
  return bytes;
}

TEST(Ed25519, PublicKeyCheckDecodesTheCompressedPoint) {
  constexpr std::string_view p = "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed";
  constexpr std::string_view p_minus_1 = "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffec";
  constexpr std::string_view p_plus_1 = "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffee";
  constexpr std::string_view p_plus_2 = "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffef";
  constexpr std::string_view all_ones = "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";
  auto small = [](int y) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", y);
    return std::string(62, '0') + hex;
  };
  struct Case {
    std::string name;
    Key key;
    bool valid;
  };
  // Which small y have a square x^2 was computed independently of this code.
  const Case cases[] = {
      {"y = 1 (identity)", encoded_point(small(1), false), true},
      {"y = 1 with sign bit: x = 0 has no negative", encoded_point(small(1), true), false},
      {"y = p - 1 (x = 0)", encoded_point(p_minus_1, false), true},
      {"y = p - 1 with sign bit", encoded_point(p_minus_1, true), false},
      {"y = 0, x nonzero", encoded_point(small(0), false), true},
      {"y = 0 with sign bit", encoded_point(small(0), true), true},
      {"y = 3", encoded_point(small(3), true), true},
      {"y = 2 is not on the curve", encoded_point(small(2), false), false},
      {"y = 2 with sign bit", encoded_point(small(2), true), false},
      {"y = 7 is not on the curve", encoded_point(small(7), false), false},
      {"y = 17 is not on the curve", encoded_point(small(17), true), false},
      // Non-canonical y >= p is reduced, not refused.
      {"y = p reduces to 0", encoded_point(p, true), true},
      {"y = p + 1 reduces to 1", encoded_point(p_plus_1, false), true},
      {"y = p + 1 with sign bit", encoded_point(p_plus_1, true), false},
      {"y = p + 2 reduces to 2", encoded_point(p_plus_2, false), false},
      {"y = 2^255 - 1 reduces to 18", encoded_point(all_ones, false), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_ed25519_public_key(c.key), c.valid) << c.name;
  }
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

TEST(Ed25519, KeysAndSignaturesMadeByOpenSslAreAccepted) {
  for (int i = 0; i < 32; ++i) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ASSERT_TRUE(pkey);
    Key public_key{};
    std::size_t key_size = public_key.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey.get(), public_key.data(), &key_size), 1);

    const auto nonce = zarnic::crypto::random_bytes_32().value();
    Signature signature{};
    std::size_t signature_size = signature.size();
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey.get()), 1);
    ASSERT_EQ(EVP_DigestSign(md.get(), signature.data(), &signature_size, nonce.data(), nonce.size()), 1);

    EXPECT_TRUE(is_valid_ed25519_public_key(public_key)) << "key " << i;
    EXPECT_TRUE(verify_ed25519(public_key, nonce, signature)) << "key " << i;
  }
}

// Big-number reference for the field and the point check, with OpenSSL's
// BIGNUM: slow and plainly written, so that the fast code has something
// independent to agree with.
// verify_ed25519 keeps OpenSSL state per thread: threads that start, verify
// side by side and end must all get the same answers.
TEST(Ed25519, VerifiesFromManyThreads) {
  const auto vectors = rfc8032_vectors();
  std::atomic<int> wrong{0};
  for (int wave = 0; wave < 2; ++wave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&vectors, &wrong] {
        for (int round = 0; round < 20; ++round) {
          for (const Vector& v : vectors) {
            Signature flipped = v.signature;
            flipped[round % 64] ^= 1;
            if (!verify_ed25519(v.public_key, v.message, v.signature) ||
                verify_ed25519(v.public_key, v.message, flipped)) {
              ++wrong;
            }
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

class Reference {
 public:
  Reference() {
    BN_set_bit(p_.get(), 255);
    BN_sub_word(p_.get(), 19);
    // d = -121665 / 121666.
    Bn denominator = word(121666);
    BN_mod_inverse(denominator.get(), denominator.get(), p_.get(), ctx_.get());
    Bn numerator = word(121665);
    BN_mod_mul(d_.get(), numerator.get(), denominator.get(), p_.get(), ctx_.get());
    BN_sub(d_.get(), p_.get(), d_.get());
  }

  const BIGNUM* p() const { return p_.get(); }
  BN_CTX* ctx() const { return ctx_.get(); }

  // The value of 32 little-endian bytes with bit 255 cleared, not reduced.
  Bn from_bytes(const Key& bytes) const {
    Key cleared = bytes;
    cleared[31] &= 0x7f;
    return Bn(BN_lebin2bn(cleared.data(), static_cast<int>(cleared.size()), nullptr));
  }

  Key to_bytes(const BIGNUM* n) const {
    Key out{};
    EXPECT_EQ(BN_bn2lebinpad(n, out.data(), static_cast<int>(out.size())), 32);
    return out;
  }

  // Whether (y^2 - 1) / (d y^2 + 1) has a square root modulo p, by Euler's
  // criterion, and x = 0 does not come with a set sign bit.
  bool is_point(const Key& key) const {
    BN_CTX* c = ctx();
    const Bn y = from_bytes(key);
    Bn y2(BN_new()), u(BN_new()), v(BN_new()), x2(BN_new()), legendre(BN_new());
    BN_mod_sqr(y2.get(), y.get(), p(), c);
    BN_mod_sub(u.get(), y2.get(), BN_value_one(), p(), c);
    BN_mod_mul(v.get(), d_.get(), y2.get(), p(), c);
    BN_mod_add(v.get(), v.get(), BN_value_one(), p(), c);
    EXPECT_NE(BN_mod_inverse(v.get(), v.get(), p(), c), nullptr);
    BN_mod_mul(x2.get(), u.get(), v.get(), p(), c);
    if (BN_is_zero(x2.get())) {
      return (key[31] & 0x80) == 0;
    }
    Bn exponent(BN_dup(p()));
    BN_sub_word(exponent.get(), 1);
    BN_rshift1(exponent.get(), exponent.get());
    BN_mod_exp(legendre.get(), x2.get(), exponent.get(), p(), c);
    return BN_is_one(legendre.get()) == 1;
  }

 private:
  static Bn word(BN_ULONG w) {
    Bn n(BN_new());
    BN_set_word(n.get(), w);
    return n;
  }

  Bn p_{BN_new()};
  Bn d_{BN_new()};
  std::unique_ptr<BN_CTX, BnCtxFree> ctx_{BN_CTX_new()};
};

std::string hex(const Key& key) {
  std::string out;
  char digit[3];
  for (std::uint8_t b : key) {
    std::snprintf(digit, sizeof digit, "%02x", b);
    out += digit;
  }
  return out;
}

// Encodings where limb and carry faults show: small values, values around p
// up to 2^255 - 1 (non-canonical above p), each 51-bit limb full or empty,
// and single bits at limb edges; each also with bit 255 set.
std::vector<Key> edge_encodings(const Reference& reference) {
  std::vector<Key> out;
  auto add = [&out](Key k) {
    out.push_back(k);
    k[31] |= 0x80;
    out.push_back(k);
  };
  for (BN_ULONG n = 0; n < 40; ++n) {
    Bn value(BN_new());
    BN_set_word(value.get(), n);
    add(reference.to_bytes(value.get()));
    // p - 1 - n, and p + n up to 2^255 - 1.
    BN_sub(value.get(), reference.p(), value.get());
    BN_sub_word(value.get(), 1);
    add(reference.to_bytes(value.get()));
    if (n <= 18) {
      BN_add_word(value.get(), 2 * n + 1);
      add(reference.to_bytes(value.get()));
    }
  }
  for (int limb = 0; limb < 5; ++limb) {
    Key full{};
    for (int bit = 51 * limb; bit < 51 * limb + 51; ++bit) {
      full[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    }
    add(full);
    Key hollow{};
    hollow.fill(0xff);
    hollow[31] = 0x7f;
    for (std::size_t i = 0; i < hollow.size(); ++i) hollow[i] ^= full[i];
    add(hollow);
    for (int bit : {51 * limb, 51 * limb + 50}) {
      Key single{};
      single[bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
      add(single);
    }
  }
  return out;
}

std::vector<Key> random_encodings(std::size_t count) {
  std::mt19937_64 generator(0x2551925519);
  std::vector<Key> out(count);
  for (Key& k : out) {
    for (std::uint8_t& b : k) b = static_cast<std::uint8_t>(generator());
  }
  return out;
}

TEST(Ed25519, PublicKeyCheckAgreesWithBigNumberReference) {
  const Reference reference;
  std::vector<Key> keys = edge_encodings(reference);
  for (const Vector& t : rfc8032_vectors()) keys.push_back(t.public_key);
  const auto random = random_encodings(20000);
  keys.insert(keys.end(), random.begin(), random.end());

  std::size_t points = 0;
  for (const Key& key : keys) {
    const bool expected = reference.is_point(key);
    points += expected ? 1 : 0;
    ASSERT_EQ(is_valid_ed25519_public_key(key), expected) << hex(key);
  }
  // About half of all y are on the curve; both answers must have been seen.
  EXPECT_GT(points, keys.size() / 3);
  EXPECT_LT(points, keys.size() * 2 / 3);
}

namespace field = zarnic::crypto::field25519;

// A field element together with its value, reduced modulo p.
struct Operand {
  field::Fe fe;
  Bn value;
  std::string name;
};

TEST(Field25519, OperationsAgreeWithBigNumberReference) {
  const Reference reference;
  const BIGNUM* p = reference.p();
  BN_CTX* ctx = reference.ctx();
  auto reduced = [&](const BIGNUM* n) {
    Bn r(BN_new());
    BN_nnmod(r.get(), n, p, ctx);
    return r;
  };

  std::vector<Key> encodings = edge_encodings(reference);
  const auto random = random_encodings(32);
  encodings.insert(encodings.end(), random.begin(), random.end());

  // Decoded values, and results of arithmetic on them, whose limbs sit
  // nearer their bounds than fresh decodings do.
  std::vector<Operand> operands;
  for (std::size_t i = 0; i < encodings.size(); ++i) {
    const Key& e = encodings[i];
    const field::Fe fe = field::from_bytes(e);
    Bn value = reference.from_bytes(e);
    ASSERT_EQ(field::to_bytes(fe), reference.to_bytes(reduced(value.get()).get())) << "decoding " << hex(e);
    if (i % 3 == 1) {
      Bn squared(BN_new());
      BN_mod_sqr(squared.get(), value.get(), p, ctx);
      operands.push_back({field::square(fe), std::move(squared), "square of " + hex(e)});
    } else if (i % 3 == 2) {
      Bn negated(BN_new());
      BN_mod_sub(negated.get(), p, value.get(), p, ctx);
      operands.push_back({-fe, std::move(negated), "negation of " + hex(e)});
    } else {
      operands.push_back({fe, reduced(value.get()), hex(e)});
    }
  }

  Bn exponent(BN_dup(p));
  BN_sub_word(exponent.get(), 5);
  BN_rshift(exponent.get(), exponent.get(), 3);
  Bn expected(BN_new());
  auto expect = [&](const field::Fe& got, const std::string& what) {
    EXPECT_EQ(field::to_bytes(got), reference.to_bytes(expected.get())) << what;
  };
  for (const Operand& a : operands) {
    BN_mod_exp(expected.get(), a.value.get(), exponent.get(), p, ctx);
    expect(field::pow_p58(a.fe), "power (p - 5) / 8 of " + a.name);
    for (const Operand& b : operands) {
      const std::string of = " of " + a.name + " and " + b.name;
      BN_mod_add(expected.get(), a.value.get(), b.value.get(), p, ctx);
      expect(a.fe + b.fe, "sum" + of);
      BN_mod_sub(expected.get(), a.value.get(), b.value.get(), p, ctx);
      expect(a.fe - b.fe, "difference" + of);
      BN_mod_mul(expected.get(), a.value.get(), b.value.get(), p, ctx);
      expect(a.fe * b.fe, "product" + of);
      EXPECT_EQ(a.fe == b.fe, BN_cmp(a.value.get(), b.value.get()) == 0) << "equality" << of;
    }
  }

  // The constants: sqrt(-1)^2 = -1 and d * 121666 = -121665.
  BN_sub(expected.get(), p, BN_value_one());
  expect(field::square(field::sqrt_minus_one()), "square of sqrt(-1)");
  BN_sub_word(expected.get(), 121664);
  expect(field::edwards_d() * field::from_small(121666), "d * 121666");
}

}  // namespace
