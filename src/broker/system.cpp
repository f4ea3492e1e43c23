#include "broker/system.hpp"

#include "db/store.hpp"
#include "log/log.hpp"
#include "metrics/app_metrics.hpp"
#include "mqtt/engine.hpp"
#include "util/clock.hpp"

namespace zarnic::broker {

namespace asio = boost::asio;

asio::awaitable<void> publish_system(AppState state, std::string user_id, std::string topic,
                                     std::string payload) {
  mqtt::Origin origin;
  origin.kind = mqtt::Origin::Kind::system;
  origin.identity = mqtt::Identity{state.node_id, std::string(system_client_id)};
  mqtt::Message message;
  message.topic = topic;
  message.payload = mqtt::codec::Payload(std::string_view(payload));
  message.qos = mqtt::codec::QoS::at_least_once;

  auto routed = co_await state.broker->registry().route(std::move(origin), std::move(message));
  metrics::app().system_notice(routed ? metrics::NoticeResult::delivered : metrics::NoticeResult::failed);
  if (!routed) {
    log::warn("zarnic::broker", "publish_system: {} delivery errors for user={}", routed.error().size(), user_id);
  }
}

asio::awaitable<void> kick_user(AppState state, std::string user_id) {
  metrics::app().kick();
  const std::int64_t now = util::unix_now();
  const Result<std::uint64_t> invalidated = co_await db::set_tokens_valid_from(state.db, user_id, now);
  if (!invalidated) {
    log::warn("zarnic::broker", "kick_user: failed to invalidate tokens for {}: {}", user_id,
              display(invalidated.error()));
  }
  // After the update: a connect that read the user before it sees the count
  // move when its session is attached, one that reads after it sees the update.
  state.revocations->update(user_id, [](std::uint64_t& count) { ++count; });
  const Result<std::vector<db::Device>> devices = co_await db::get_device_by_user(state.db, user_id);
  if (!devices) {
    log::warn("zarnic::broker", "kick_user: db error for {}: {}", user_id, display(devices.error()));
    co_return;
  }
  mqtt::KickFlags flags;
  flags.clean_start = false;
  flags.clear_subscriptions = false;
  flags.administrative = true;
  for (const db::Device& device : *devices) {
    mqtt::Identity identity{state.node_id, device.device_id};
    (void)co_await state.broker->registry().kick(std::move(identity), flags);
  }
}

}  // namespace zarnic::broker
