// Fuzzes access-token verification with a fixed key and a fixed clock. The
// first byte picks what the rest is:
//   0: a token as a client sends it (almost always refused at the signature);
//   1: header JSON, a newline, claims JSON: both are encoded and the token is
//      signed with the key, so the header and claims readers see the input;
//   2: claims JSON under the header our own tokens carry, signed likewise.
// A token that verifies must not be expired past the leeway, and issuing its
// claims again must give a token that verifies to the same claims.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/base64.hpp"
#include "crypto/bytes.hpp"
#include "crypto/hmac.hpp"
#include "crypto/jwt.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace zarnic::crypto;
using zarnic::fuzz::fail;

constexpr std::string_view secret = "fuzzing-key-of-thirty-two-bytes!";
constexpr std::uint64_t now = 1'700'000'000;

const JwtKeys& keys() {
  static const JwtKeys instance = *JwtKeys::from_secret(bytes_of(secret));
  return instance;
}

std::string signed_token(std::string_view header_json, std::string_view claims_json) {
  std::string token = b64_encode(bytes_of(header_json)) + "." + b64_encode(bytes_of(claims_json));
  return token + "." + b64_encode(hmac_sha256(bytes_of(secret), bytes_of(token)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string token;
  switch (data[0] % 3) {
    case 0:
      token = rest;
      break;
    case 1: {
      const std::size_t newline = rest.find('\n');
      if (newline == std::string_view::npos) return 0;
      token = signed_token(rest.substr(0, newline), rest.substr(newline + 1));
      break;
    }
    default:
      token = signed_token(R"({"typ":"JWT","alg":"HS256"})", rest);
      break;
  }

  auto claims = keys().verify_at(token, now);
  if (!claims) return 0;
  if (claims->exp + 60 < now) fail("expired token accepted", token);
  if (claims->exp < claims->iat) return 0;

  auto again = keys().issue_at(claims->iat, claims->sub, claims->dev, claims->exp - claims->iat, claims->pub_topics,
                               claims->sub_topics, claims->notify_topic);
  if (!again) fail("claims that verified cannot be issued", token);
  auto reread = keys().verify_at(*again, claims->iat);
  if (!reread || *reread != *claims) fail("issued claims do not verify the same", *again);
  return 0;
}
