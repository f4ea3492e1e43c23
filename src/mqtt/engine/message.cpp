#include "mqtt/engine/message.hpp"

#include <utility>

namespace mqtt::engine {

MessagePtr make_message(codec::Publish&& publish, Clock::time_point now) {
  auto message = std::make_shared<StoredMessage>();
  message->publish = std::move(publish);
  codec::Publish& p = message->publish;
  p.packet_id = 0;
  p.dup = false;
  p.properties.topic_alias.reset();
  p.properties.subscription_identifiers.clear();
  if (p.properties.message_expiry_interval) {
    message->expires = now + std::chrono::seconds(*p.properties.message_expiry_interval);
  }
  message->size = sizeof(StoredMessage) + p.topic.size() + p.payload.size() + codec::decoded_size(p.properties);
  return message;
}

std::optional<std::uint32_t> remaining_expiry(const StoredMessage& message, Clock::time_point now) {
  if (!message.expires) return std::nullopt;
  if (*message.expires <= now) return 0u;
  auto left = std::chrono::ceil<std::chrono::seconds>(*message.expires - now).count();
  return static_cast<std::uint32_t>(left);
}

}  // namespace mqtt::engine
