#pragma once
// The access token: a JSON Web Token signed with HS256, naming a user, one of
// the user's devices, the device's MQTT topics and the user's notification
// topic.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hmac.hpp"
#include "error.hpp"

namespace zarnic::crypto {

// What a token says, in the order its JSON writes the members.
struct Claims {
  std::string sub;  // user id
  std::string dev;  // device id
  std::uint64_t exp = 0;  // expiry, Unix seconds
  std::uint64_t iat = 0;  // issue time, Unix seconds
  std::vector<std::string> pub_topics;
  std::vector<std::string> sub_topics;
  std::string notify_topic;

  bool operator==(const Claims&) const = default;
};

// Signs and verifies tokens with one HMAC secret. Immutable after creation
// and safe to share between threads; copies are cheap and share the key.
class JwtKeys {
 public:
  // Keys from the configured secret text in the base64 convention; the
  // decoded bytes may have any length, including none. The error is the
  // decoder's description.
  static std::expected<JwtKeys, std::string> from_base64(std::string_view secret_text);

  // Keys from raw secret bytes. The error says what OpenSSL could not set up.
  static std::expected<JwtKeys, std::string> from_secret(std::span<const std::uint8_t> secret);

  // A token issued now that expires ttl_seconds later; the topic lists are
  // kept as given (order and duplicates). Internal when signing fails.
  Result<std::string> issue(std::string_view user_id, std::string_view device_id, std::uint64_t ttl_seconds,
                            std::span<const std::string> pub_topics, std::span<const std::string> sub_topics,
                            std::string_view notify_topic) const;

  // issue with the clock reading given as now (Unix seconds).
  Result<std::string> issue_at(std::uint64_t now, std::string_view user_id, std::string_view device_id,
                               std::uint64_t ttl_seconds, std::span<const std::string> pub_topics,
                               std::span<const std::string> sub_topics, std::string_view notify_topic) const;

  // The claims of a token signed with these keys and not expired more than
  // 60 seconds ago; Unauthorized for every kind of failure.
  Result<Claims> verify(std::string_view token) const;

  // verify with the clock reading given as now (Unix seconds).
  Result<Claims> verify_at(std::string_view token, std::uint64_t now) const;

 private:
  explicit JwtKeys(HmacSha256Key key) : key_(std::move(key)) {}

  HmacSha256Key key_;
};

}  // namespace zarnic::crypto
