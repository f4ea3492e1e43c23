#include "broker/system.hpp"

#include "db/store.hpp"
#include "log/log.hpp"
#include "util/clock.hpp"

namespace zarnic::broker {

namespace asio = boost::asio;

asio::awaitable<void> publish_system(AppState state, std::string topic, std::string payload) {
  // Routing through the broker engine joins here with the engine's context.
  (void)state;
  (void)topic;
  (void)payload;
  co_return;
}

asio::awaitable<void> kick_user(AppState state, std::string user_id) {
  const std::int64_t now = util::unix_now();
  const Result<std::uint64_t> invalidated = co_await db::set_tokens_valid_from(state.db, user_id, now);
  if (!invalidated) {
    log::warn("zarnic::broker", "kick_user: failed to invalidate tokens for {}: {}", user_id,
              display(invalidated.error()));
  }
  const Result<std::vector<db::Device>> devices = co_await db::get_device_by_user(state.db, user_id);
  if (!devices) {
    log::warn("zarnic::broker", "kick_user: db error for {}: {}", user_id, display(devices.error()));
    co_return;
  }
  // Disconnecting each device through the broker engine joins here with the
  // engine's context.
}

}  // namespace zarnic::broker
