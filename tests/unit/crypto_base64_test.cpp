#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/base64.hpp"
#include "crypto/bytes.hpp"

namespace {

using zarnic::Error;
using zarnic::crypto::b64_decode;
using zarnic::crypto::b64_decode_raw;
using zarnic::crypto::b64_encode;
using zarnic::crypto::bytes_of;
using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::string_view text) {
  const auto span = bytes_of(text);
  return {span.begin(), span.end()};
}

TEST(Base64, EncodesAndDecodesEveryTailLength) {
  struct Case {
    std::string_view plain;
    std::string_view encoded;
  };
  // RFC 4648 section 10, without the padding.
  const Case cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(b64_encode(bytes_of(c.plain)), c.encoded);
    const auto decoded = b64_decode_raw(c.encoded);
    ASSERT_TRUE(decoded.has_value()) << c.encoded << ": " << decoded.error();
    EXPECT_EQ(*decoded, to_bytes(c.plain));
  }
}

TEST(Base64, UsesTheUrlSafeAlphabetForAllByteValues) {
  EXPECT_EQ(b64_encode(Bytes{0xfb, 0xff, 0xbf}), "-_-_");
  EXPECT_EQ(b64_encode(Bytes{0xfb, 0xff}), "-_8");

  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i] = static_cast<std::uint8_t>(i);
  }
  const std::string encoded = b64_encode(all);
  EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(b64_decode_raw(encoded), all);
}

TEST(Base64, RefusesEveryNonCanonicalFormWithOneDescription) {
  struct Case {
    std::string_view text;
    std::string_view description;
  };
  const Case cases[] = {
      // Padding where a padded encoder would put it.
      {"QQ==", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUI=", "Invalid padding"},
      {"Zm9vYg==", "Invalid padding"},
      {"QR=", "Invalid padding"},  // padding is named before the last symbol's bits
      // "=" anywhere else is a symbol outside the alphabet.
      {"=", "Invalid symbol 61, offset 0."},
      {"Q=", "Invalid symbol 61, offset 1."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"QQ===", "Invalid symbol 61, offset 2."},
      {"QQ=A", "Invalid symbol 61, offset 2."},
      {"QUJD=", "Invalid symbol 61, offset 4."},
      {"QUJD==", "Invalid symbol 61, offset 4."},
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"a=b+", "Invalid symbol 61, offset 1."},
      // Other bytes outside the alphabet: the first one is named.
      {"a+b", "Invalid symbol 43, offset 1."},
      {"ab/c", "Invalid symbol 47, offset 2."},
      {"AQ+=", "Invalid symbol 43, offset 2."},
      {"Zg\n", "Invalid symbol 10, offset 2."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {std::string_view("Q\0Q", 3), "Invalid symbol 0, offset 1."},
      {"\xff\x41", "Invalid symbol 255, offset 0."},
      {"AAAA+", "Invalid symbol 43, offset 4."},  // a bad symbol is named before the length
      // A length no encoding has.
      {"A", "Invalid input length: 1"},
      {"QUJDR", "Invalid input length: 5"},
      {"QUJDQUJDR", "Invalid input length: 9"},
      // Unused bits of the last symbol set.
      {"QR", "Invalid last symbol 82, offset 1."},
      {"Zh", "Invalid last symbol 104, offset 1."},
      {"QI", "Invalid last symbol 73, offset 1."},
      {"QUJ", "Invalid last symbol 74, offset 2."},
      {"QUC", "Invalid last symbol 67, offset 2."},
      {"Zm9vYmF", "Invalid last symbol 70, offset 6."},
  };
  for (const Case& c : cases) {
    const auto decoded = b64_decode_raw(c.text);
    ASSERT_FALSE(decoded.has_value()) << "accepted: " << c.text;
    EXPECT_EQ(decoded.error(), c.description) << c.text;
  }
}

TEST(Base64, ApiDecoderReportsBadRequestWithTheDescription) {
  EXPECT_EQ(b64_decode("QQ=="), std::unexpected(Error::bad_request("invalid base64: Invalid padding")));
  EXPECT_EQ(b64_decode("a+b"), std::unexpected(Error::bad_request("invalid base64: Invalid symbol 43, offset 1.")));
  EXPECT_EQ(b64_decode("QUI"), Bytes({'A', 'B'}));
}

}  // namespace
