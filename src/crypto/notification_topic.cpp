#include "crypto/notification_topic.hpp"

#include "crypto/base64.hpp"
#include "crypto/bytes.hpp"
#include "crypto/hmac.hpp"

namespace zarnic::crypto {

std::string notification_topic(std::span<const std::uint8_t> secret, std::string_view user_id) {
  std::string message = "notify:";
  message += user_id;
  return b64_encode(hmac_sha256(secret, bytes_of(message)));
}

}  // namespace zarnic::crypto
