/*
 * Takes two users through set_up and then repeats a cycle of login, list, read and initiate in
 * run_until, adding the time of each request to latencies_ by kind. set_up must have succeeded
 * first, because run_until dereferences both users and reuses their tokens, the exchange id and
 * the key. Both users share one ApiClient, so its token has to be switched whenever the other user
 * acts.
 */
#include "mixed.hpp"

#include <boost/json/serialize.hpp>

namespace zarnic::typical {

namespace asio = boost::asio;
namespace json = boost::json;
using boost::beast::http::verb;
using Clock = std::chrono::steady_clock;
using Result = std::expected<void, std::string>;

// The names follow the order of the enum. Request::count only gives the size and is not a valid
// argument, as it would index past the end.
std::string_view request_name(Request request) {
  static constexpr std::array<std::string_view, static_cast<std::size_t>(Request::count)> names{
      "challenge", "verify", "relationships list", "exchange get", "exchange initiate"};
  return names[static_cast<std::size_t>(request)];
}

MixedClient::MixedClient(asio::any_io_executor executor, const Target& target)
    : api_(std::move(executor), target.http_port, target.timeout) {}

// The callable is taken by value, so the lambda and its captures live in this coroutine's frame
// for as long as the awaitable it returned is running.
template <typename Call>
auto MixedClient::timed(Request kind, Call call) -> decltype(call()) {
  const auto start = Clock::now();
  auto outcome = co_await call();
  // The sample is stored before anyone looks at the outcome, so a failed request is recorded too.
  // The cast drops fractions: 1,999 ns counts as 1 microsecond.
  latencies_[static_cast<std::size_t>(kind)].push_back(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
  co_return outcome;
}

asio::awaitable<Result> MixedClient::set_up() {
  // No braced lists here: g++ 12 cannot keep their backing arrays in a
  // coroutine frame.
  const std::array<std::optional<User>*, 2> users{&a_, &b_};
  const std::array<std::pair<std::optional<User>*, std::optional<User>*>, 2> pairs{std::pair{&a_, &b_},
                                                                                   std::pair{&b_, &a_}};
  // Both users are registered before either is related, because each relationship names the peer's
  // id.
  for (auto* user : users) {
    auto registered = co_await register_user(api_);
    if (!registered) co_return std::unexpected(registered.error());
    user->emplace(std::move(*registered));
  }
  for (auto [self, peer] : pairs) {
    // log_in leaves this user's token in the client, which makes the relate call below go out in
    // its name. The first pass has a_ publish on its own chat topic and subscribe to b_'s; the
    // second pass is the reverse.
    if (auto in = co_await log_in(api_, **self); !in) co_return in;
    const std::vector<std::string> publish(1, "chat/" + (*self)->user_id);
    const std::vector<std::string> subscribe(1, "chat/" + (*peer)->user_id);
    auto related = co_await relate(api_, (*peer)->user_id, publish, subscribe);
    if (!related) co_return std::unexpected(related.error());
  }
  a_key_ = random_key_text();
  // The loop above ended with b_'s token in the client, so a_'s is put back before a_ opens the
  // exchange.
  api_.set_token(a_->token);
  auto exchange_id = co_await initiate_exchange(api_, b_->user_id, a_key_);
  if (!exchange_id) co_return std::unexpected(exchange_id.error());
  exchange_id_ = std::move(*exchange_id);
  co_return Result{};
}

asio::awaitable<Result> MixedClient::run_until(Clock::time_point deadline) {
  const auto list_one = [this]() -> asio::awaitable<Result> {
    auto answer = co_await api_.call(verb::get, "/relationships");
    if (!answer) co_return std::unexpected(answer.error());
    if (!answer->is_array() || answer->as_array().size() != 1) {
      co_return std::unexpected("GET /relationships: expected one relationship, got " + json::serialize(*answer));
    }
    co_return Result{};
  };
  // Both users read the exchange opened in set_up, not the ones that the cycle adds.
  const auto read_pending = [this]() -> asio::awaitable<Result> {
    co_return co_await expect_exchange(api_, exchange_id_, a_key_, "");
  };

  // The deadline is tested only between cycles, so a cycle begun just before it still runs to its
  // end.
  while (Clock::now() < deadline) {
    User& a = *a_;
    api_.set_token({});
    std::string nonce_text;
    auto challenged = co_await timed(Request::challenge, [&]() -> asio::awaitable<Result> {
      auto answer = co_await api_.call(verb::get, "/auth/challenge?user_id=" + a.user_id);
      if (!answer) co_return std::unexpected(answer.error());
      nonce_text = text_member(*answer, "nonce").value_or("");
      co_return Result{};
    });
    if (!challenged) co_return challenged;
    // Signing happens between the two timed calls and so counts in neither latency.
    const auto body = verify_body(a, nonce_text);
    if (!body) co_return std::unexpected(body.error());
    auto verified = co_await timed(Request::verify, [&]() -> asio::awaitable<Result> {
      auto answer = co_await api_.call(verb::post, "/auth/verify", *body);
      if (!answer) co_return std::unexpected(answer.error());
      auto token = text_member(*answer, "token");
      if (!token) co_return std::unexpected("verify: the answer has no token");
      a.token = std::move(*token);
      co_return Result{};
    });
    if (!verified) co_return verified;

    api_.set_token(a.token);
    if (auto listed = co_await timed(Request::relationships, list_one); !listed) co_return listed;
    if (auto read = co_await timed(Request::exchange_get, read_pending); !read) co_return read;
    api_.set_token(b_->token);
    if (auto listed = co_await timed(Request::relationships, list_one); !listed) co_return listed;
    if (auto read = co_await timed(Request::exchange_get, read_pending); !read) co_return read;
    api_.set_token(a.token);
    // The new exchange's id is checked for presence and then dropped.
    auto opened = co_await timed(Request::exchange_initiate, [&]() -> asio::awaitable<Result> {
      auto id = co_await initiate_exchange(api_, b_->user_id, a_key_);
      if (!id) co_return std::unexpected(id.error());
      co_return Result{};
    });
    if (!opened) co_return opened;
  }
  co_return Result{};
}

}  // namespace zarnic::typical
