#pragma once
// Each user's private notification topic, derived from a server secret.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zarnic::crypto {

// base64url(HMAC-SHA256(secret, "notify:" + user_id)): always 43 characters
// from the URL-safe alphabet, so a single MQTT topic level free of "/", "+"
// and "#". The same secret and user id always give the same topic.
std::string notification_topic(std::span<const std::uint8_t> secret, std::string_view user_id);

}  // namespace zarnic::crypto
