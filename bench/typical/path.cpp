/*
 * Plays both ends of a conversation from one coroutine: each step is awaited before the next
 * starts, so a stage's time is the sum of both sides' turns, not the slower of the two. Each Side
 * gathers what later steps depend on: registration fills the user, the second login's token yields
 * the grants, and the MQTT connection is opened with that same token. The first error ends the
 * coroutine, and the stage then in progress adds no time. The gaps between clock marks go into the
 * caller's totals, which keep growing over repeated paths.
 */
#include "path.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "api_steps.hpp"
#include "mqtt_device.hpp"

namespace zarnic::typical {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr auto busy_backoff = std::chrono::milliseconds(100);
// The last refusal returns before its wait, so 300 attempts mean at most 299 waits: 29.9 s plus
// the time the connects take.
constexpr int busy_attempts = 300;

// The names stand in the order of the Stage enumerators. A name too few still compiles and leaves
// an empty one at the end. Stage::count itself must not be passed, as it indexes past the array.
std::string_view stage_name(Stage stage) {
  static constexpr std::array<std::string_view, static_cast<std::size_t>(Stage::count)> names{
      "register", "login", "relate", "mqtt connect", "subscribe", "message", "key exchange", "disconnect"};
  return names[static_cast<std::size_t>(stage)];
}

namespace {

// One side of the path: its user, its own API connection and, once logged
// in with topics, its MQTT connection.
struct Side {
  Side(asio::any_io_executor executor, const Target& target) : api(executor, target.http_port, target.timeout) {}

  ApiClient api;
  std::optional<User> user;  // once registered
  Grants grants;
  // Replaced for each connect attempt, since a device connects only once.
  std::unique_ptr<MqttDevice> mqtt;
};

// Adds the time since the last mark to a stage.
class StageClock {
 public:
  explicit StageClock(PathStats& stats) : times_(stats.stage_times) {}
  void mark(Stage stage) {
    const auto now = Clock::now();
    // Adding lets a stage be marked twice, as log_in is: marks at 30, 50, 60 and 85 ms give
    // register 30, login 20 + 25, relate 10.
    times_[static_cast<std::size_t>(stage)] += now - last_;
    last_ = now;
  }

 private:
  std::array<std::chrono::nanoseconds, static_cast<std::size_t>(Stage::count)>& times_;
  Clock::time_point last_ = Clock::now();
};

// Relating, publishing and checking all build the topic here, so they agree on it.
std::string topic_of(const User& user) { return "chat/" + user.user_id; }

// Expects the next message of a side to be exactly this one.
asio::awaitable<std::expected<void, std::string>> expect_message(Side& side, const std::string& topic,
                                                                 const std::string& payload) {
  // Takes whatever arrived first and never skips ahead, so an extra or repeated message fails the
  // path at the next expectation.
  auto message = co_await side.mqtt->receive();
  if (!message) co_return std::unexpected(message.error());
  if (message->topic != topic || message->payload != payload) {
    co_return std::unexpected("mqtt " + side.user->device_id + ": expected '" + payload + "' on " + topic + ", got '" +
                              message->payload + "' on " + message->topic);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

// target and stats are held by reference across every suspension, so both must outlive the
// coroutine.
asio::awaitable<std::expected<void, std::string>> run_path(asio::any_io_executor executor, const Target& target,
                                                           PathStats& stats) {
  using Result = std::expected<void, std::string>;
  Side a(executor, target);
  Side b(executor, target);
  // No built-in arrays or braced lists here: g++ 12 cannot keep their
  // backing arrays in a coroutine frame.
  const std::array<Side*, 2> sides{&a, &b};
  const std::array<std::pair<Side*, Side*>, 2> pairs{std::pair{&a, &b}, std::pair{&b, &a}};
  StageClock clock(stats);

  for (Side* side : sides) {
    auto user = co_await register_user(side->api);
    if (!user) co_return std::unexpected(user.error());
    side->user.emplace(std::move(*user));
  }
  clock.mark(Stage::register_users);

  // A first login for the token that creates the relationship; the second
  // one's token carries the topics it grants.
  for (Side* side : sides) {
    if (auto in = co_await log_in(side->api, *side->user); !in) co_return std::unexpected(in.error());
  }
  clock.mark(Stage::log_in);
  for (auto [self, peer] : pairs) {
    // The count-and-value constructor makes a one-element list without braces, for the reason
    // given above.
    const std::vector<std::string> publish(1, topic_of(*self->user));
    const std::vector<std::string> subscribe(1, topic_of(*peer->user));
    auto related = co_await relate(self->api, peer->user->user_id, publish, subscribe);
    if (!related) co_return std::unexpected(related.error());
  }
  clock.mark(Stage::relate);
  for (Side* side : sides) {
    if (auto in = co_await log_in(side->api, *side->user); !in) co_return std::unexpected(in.error());
    auto grants = grants_of(side->user->token);
    if (!grants) co_return std::unexpected(grants.error());
    side->grants = std::move(*grants);
  }
  clock.mark(Stage::log_in);

  asio::steady_timer backoff(executor);
  for (Side* side : sides) {
    for (int attempt = 1;; ++attempt) {
      side->mqtt = std::make_unique<MqttDevice>(executor, side->user->device_id, side->user->token, target.timeout);
      auto connected = co_await side->mqtt->connect(target.mqtt_port);
      if (connected) break;
      // Only a busy refusal is retried; any other connect error ends the path at once.
      if (!side->mqtt->refused_busy() || attempt == busy_attempts) co_return std::unexpected(connected.error());
      ++stats.busy_refusals;
      // Destroying the refused device stops its network thread before the wait.
      side->mqtt.reset();
      backoff.expires_after(busy_backoff);
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  clock.mark(Stage::connect);
  // b must be subscribed before a publishes, or the wait for hello below would fail.
  for (Side* side : sides) {
    if (auto subscribed = co_await side->mqtt->subscribe(side->grants.sub_topics); !subscribed) {
      co_return std::unexpected(subscribed.error());
    }
  }
  clock.mark(Stage::subscribe);

  const std::string hello = "hello from " + a.user->user_id;
  if (auto sent = co_await a.mqtt->publish(topic_of(*a.user), hello); !sent) co_return std::unexpected(sent.error());
  if (auto got = co_await expect_message(b, topic_of(*a.user), hello); !got) co_return got;
  clock.mark(Stage::message);

  const std::string a_key = random_key_text();
  const std::string b_key = random_key_text();
  auto exchange_id = co_await initiate_exchange(a.api, b.user->user_id, a_key);
  if (!exchange_id) co_return std::unexpected(exchange_id.error());
  // Notices come through the same queue as chat messages, so hello has to be taken first.
  if (auto got = co_await expect_message(b, b.grants.notify_topic, notice_text(*exchange_id, "pending_exchange")); !got) {
    co_return got;
  }
  if (auto seen = co_await expect_exchange(b.api, *exchange_id, a_key, ""); !seen) co_return seen;
  if (auto answered = co_await respond_exchange(b.api, *exchange_id, b_key); !answered) co_return answered;
  if (auto got = co_await expect_message(a, a.grants.notify_topic, notice_text(*exchange_id, "exchange_complete"));
      !got) {
    co_return got;
  }
  if (auto collected = co_await expect_exchange(a.api, *exchange_id, a_key, b_key); !collected) co_return collected;
  clock.mark(Stage::exchange);

  // A path that fails earlier skips this and leaves closing to the devices' destructors.
  for (Side* side : sides) {
    if (auto left = co_await side->mqtt->disconnect(); !left) co_return left;
  }
  clock.mark(Stage::disconnect);
  co_return Result{};
}

}  // namespace zarnic::typical
