#pragma once
// A mixed HTTP load on zarnic's API: each client holds two related users with
// one pending key exchange between them on one kept-alive connection, and
// repeats a fixed cycle of seven requests: a login (challenge, then a signed
// verify), the relationships list of each user, each user's read of the
// pending exchange, and one new exchange.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_client.hpp"
#include "api_steps.hpp"
#include "path.hpp"

namespace zarnic::typical {

enum class Request { challenge, verify, relationships, exchange_get, exchange_initiate, count };

// The request kind's name in reports.
std::string_view request_name(Request request);

using RequestLatencies = std::array<std::vector<std::uint64_t>, static_cast<std::size_t>(Request::count)>;

class MixedClient {
 public:
  MixedClient(boost::asio::any_io_executor executor, const Target& target);

  // Registers the two users, relates them both ways, logs both in and opens
  // the pending exchange the cycle reads.
  boost::asio::awaitable<std::expected<void, std::string>> set_up();

  // Repeats the cycle until `deadline`, timing every request by kind; fails
  // at the first wrong answer.
  boost::asio::awaitable<std::expected<void, std::string>> run_until(std::chrono::steady_clock::time_point deadline);

  RequestLatencies& latencies() { return latencies_; }

 private:
  // Runs one request and records its time under `kind`.
  template <typename Call>
  auto timed(Request kind, Call call) -> decltype(call());

  ApiClient api_;
  std::optional<User> a_;
  std::optional<User> b_;
  std::string exchange_id_;
  std::string a_key_;
  RequestLatencies latencies_;
};

}  // namespace zarnic::typical
