#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto/ed25519.hpp"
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

}  // namespace
