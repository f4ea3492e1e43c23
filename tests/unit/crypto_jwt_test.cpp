#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/base64.hpp"
#include "crypto/bytes.hpp"
#include "crypto/hmac.hpp"
#include "crypto/jwt.hpp"

namespace {

using zarnic::Error;
using zarnic::crypto::b64_decode_raw;
using zarnic::crypto::b64_encode;
using zarnic::crypto::bytes_of;
using zarnic::crypto::Claims;
using zarnic::crypto::hmac_sha256;
using zarnic::crypto::JwtKeys;
using Strings = std::vector<std::string>;

constexpr std::uint64_t t0 = 1'700'000'000;
constexpr std::string_view secret = "test signing secret";
constexpr std::string_view hs256_header = R"({"typ":"JWT","alg":"HS256"})";

std::string encode(std::string_view text) { return b64_encode(bytes_of(text)); }

std::string decode_text(std::string_view encoded) {
  const auto bytes = b64_decode_raw(encoded);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<not base64: " + bytes.error() + ">";
}

// A token over any header and claims text, signed with the given secret the
// way an HS256 signer would.
std::string sign_token(std::string_view header, std::string_view claims, std::string_view key = secret) {
  const std::string signing_input = encode(header) + "." + encode(claims);
  return signing_input + "." + b64_encode(hmac_sha256(bytes_of(key), bytes_of(signing_input)));
}

std::string claims_json(std::string_view exp) {
  return R"({"sub":"u1","dev":"d1","exp":)" + std::string(exp) +
         R"(,"iat":1700000000,"pub_topics":["a"],"sub_topics":["b"],"notify_topic":"n"})";
}

class Tokens : public ::testing::Test {
 protected:
  JwtKeys keys = JwtKeys::from_base64(encode(secret)).value();

  std::string issue_at(std::uint64_t now, std::uint64_t ttl) const {
    return keys.issue_at(now, "u1", "d1", ttl, Strings{"a"}, Strings{"b"}, "n").value();
  }
};

TEST_F(Tokens, IssuedTokenHasTheFixedHeaderOrderedClaimsAndHmacSignature) {
  const Strings pub = {"u1/out", "shared/x", "u1/out"};
  const Strings sub = {"z/+", "a/#"};
  const std::string token = keys.issue_at(t0, "u1", "d1", 3600, pub, sub, "topic-n").value();

  const std::size_t first = token.find('.');
  const std::size_t second = token.rfind('.');
  ASSERT_NE(first, second);
  EXPECT_EQ(decode_text(token.substr(0, first)), hs256_header);
  EXPECT_EQ(decode_text(token.substr(first + 1, second - first - 1)),
            R"({"sub":"u1","dev":"d1","exp":1700003600,"iat":1700000000,)"
            R"("pub_topics":["u1/out","shared/x","u1/out"],"sub_topics":["z/+","a/#"],"notify_topic":"topic-n"})");
  EXPECT_EQ(token.substr(second + 1),
            b64_encode(hmac_sha256(bytes_of(secret), bytes_of(std::string_view(token).substr(0, second)))));

  const Claims expected{"u1", "d1", t0 + 3600, t0, pub, sub, "topic-n"};
  EXPECT_EQ(keys.verify_at(token, t0), expected);
}

TEST_F(Tokens, RoundTripOnTheSystemClockKeepsEverything) {
  const Strings pub = {"b", "a", "b"};
  const Strings sub = {};
  const std::string token = keys.issue("user \"quoted\" é", "dev\n1", 600, pub, sub, "n").value();
  const auto claims = keys.verify(token);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->sub, "user \"quoted\" é");
  EXPECT_EQ(claims->dev, "dev\n1");
  EXPECT_EQ(claims->exp, claims->iat + 600);
  EXPECT_EQ(claims->pub_topics, pub);
  EXPECT_EQ(claims->sub_topics, sub);
}

TEST_F(Tokens, ExpiryAllowsSixtySecondsOfDrift) {
  struct Case {
    std::uint64_t issued;
    std::uint64_t ttl;
    std::uint64_t now;
    bool accepted;
  };
  const Case cases[] = {
      {t0, 3600, t0, true},
      {t0, 0, t0 + 30, true},
      {t0, 0, t0 + 60, true},
      {t0, 0, t0 + 61, false},
      {t0, 100, t0 + 161, false},
      {0, 0, 10, true},  // a clock below the leeway must not wrap around
  };
  for (const Case& c : cases) {
    const auto claims = keys.verify_at(issue_at(c.issued, c.ttl), c.now);
    EXPECT_EQ(claims.has_value(), c.accepted) << "exp " << c.issued + c.ttl << ", now " << c.now;
    if (!c.accepted) {
      EXPECT_EQ(claims.error(), Error::unauthorized());
    }
  }
}

TEST_F(Tokens, ExpirySaturatesInsteadOfWrapping) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const auto claims = keys.verify_at(issue_at(max - 5, 10), max);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->exp, max);
  EXPECT_EQ(claims->iat, max - 5);
}

TEST_F(Tokens, AcceptsOtherHeaderSpellingsAndUnknownMembers) {
  const std::string valid_claims = claims_json("1700003600");
  const std::string tokens[] = {
      sign_token(R"({"alg":"HS256"})", valid_claims),
      sign_token(R"({ "kid" : "1", "alg" : "HS256", "typ" : "JWT" })", valid_claims),
      sign_token(hs256_header, R"({"extra":{"x":[1.5]},)" + valid_claims.substr(1)),
      sign_token(hs256_header, claims_json("18446744073709551615")),
  };
  for (const std::string& token : tokens) {
    const auto claims = keys.verify_at(token, t0);
    EXPECT_TRUE(claims.has_value()) << token;
  }
}

TEST_F(Tokens, RefusesEveryMalformedForgedOrTamperedToken) {
  const std::string valid = sign_token(hs256_header, claims_json("1700003600"));
  ASSERT_TRUE(keys.verify_at(valid, t0).has_value());
  const std::size_t second_dot = valid.rfind('.');
  std::string flipped_signature = valid;
  flipped_signature[second_dot + 1] = flipped_signature[second_dot + 1] == 'A' ? 'B' : 'A';
  const std::string other_claims = encode(R"({"sub":"u2","dev":"d1","exp":1700003600,"iat":1700000000,)"
                                          R"("pub_topics":["a"],"sub_topics":["b"],"notify_topic":"n"})");
  const std::string swapped_claims = encode(hs256_header) + "." + other_claims + valid.substr(second_dot);

  struct Case {
    std::string name;
    std::string token;
  };
  const Case cases[] = {
      {"algorithm HS384", sign_token(R"({"typ":"JWT","alg":"HS384"})", claims_json("1700003600"))},
      {"algorithm none", sign_token(R"({"typ":"JWT","alg":"none"})", claims_json("1700003600"))},
      {"unsigned none token", encode(R"({"alg":"none"})") + "." + encode(claims_json("1700003600")) + "."},
      {"no algorithm", sign_token(R"({"typ":"JWT"})", claims_json("1700003600"))},
      {"algorithm not text", sign_token(R"({"alg":["HS256"]})", claims_json("1700003600"))},
      {"header not an object", sign_token(R"(["HS256"])", claims_json("1700003600"))},
      {"header not JSON", sign_token("HS256", claims_json("1700003600"))},
      {"header not base64", "eyJ+" + valid.substr(valid.find('.'))},
      {"other secret", sign_token(hs256_header, claims_json("1700003600"), "another secret")},
      {"flipped signature", flipped_signature},
      {"claims swapped under old signature", swapped_claims},
      {"signature padded", valid + "="},
      {"signature truncated", valid.substr(0, valid.size() - 2)},
      {"signature missing", valid.substr(0, second_dot + 1)},
      {"two parts", valid.substr(0, second_dot)},
      {"four parts", valid + ".e30"},
      {"empty", ""},
      {"only dots", ".."},
      {"notify_topic missing",
       sign_token(hs256_header, R"({"sub":"u1","dev":"d1","exp":1700003600,"iat":1700000000,)"
                                R"("pub_topics":["a"],"sub_topics":["b"]})")},
      {"iat missing", sign_token(hs256_header, R"({"sub":"u1","dev":"d1","exp":1700003600,)"
                                               R"("pub_topics":[],"sub_topics":[],"notify_topic":"n"})")},
      {"exp a float", sign_token(hs256_header, claims_json("1700003600.0"))},
      {"exp with exponent", sign_token(hs256_header, claims_json("17e8"))},
      {"exp negative", sign_token(hs256_header, claims_json("-1"))},
      {"exp as text", sign_token(hs256_header, claims_json(R"("1700003600")"))},
      {"exp beyond u64", sign_token(hs256_header, claims_json("18446744073709551616"))},
      {"topic not text", sign_token(hs256_header, R"({"sub":"u1","dev":"d1","exp":1700003600,"iat":1,)"
                                                  R"("pub_topics":["a",7],"sub_topics":[],"notify_topic":"n"})")},
      {"topics not a list", sign_token(hs256_header, R"({"sub":"u1","dev":"d1","exp":1700003600,"iat":1,)"
                                                     R"("pub_topics":[],"sub_topics":"b","notify_topic":"n"})")},
      {"sub not text", sign_token(hs256_header, R"({"sub":1,"dev":"d1","exp":1700003600,"iat":1,)"
                                                R"("pub_topics":[],"sub_topics":[],"notify_topic":"n"})")},
      {"claims not an object", sign_token(hs256_header, R"(["u1"])")},
      {"claims not JSON", sign_token(hs256_header, "{")},
  };
  for (const Case& c : cases) {
    const auto claims = keys.verify_at(c.token, t0);
    ASSERT_FALSE(claims.has_value()) << c.name;
    EXPECT_EQ(claims.error(), Error::unauthorized()) << c.name;
  }
}

TEST(JwtKeys, SecretIsTheDecodedConfigurationText) {
  const auto empty = JwtKeys::from_base64("");
  ASSERT_TRUE(empty.has_value());
  const std::string token = sign_token(hs256_header, claims_json("1700003600"), "");
  EXPECT_TRUE(empty->verify_at(token, t0).has_value());

  // The configured text is decoded, not used as the secret itself.
  const auto keys = JwtKeys::from_base64(encode(secret)).value();
  EXPECT_FALSE(keys.verify_at(sign_token(hs256_header, claims_json("1700003600"), encode(secret)), t0).has_value());

  EXPECT_EQ(JwtKeys::from_base64("c2VjcmU=").error(), "Invalid padding");
  EXPECT_EQ(JwtKeys::from_base64("c2Vjc+V0").error(), "Invalid symbol 43, offset 5.");
}

}  // namespace
