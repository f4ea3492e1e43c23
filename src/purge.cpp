#include "purge.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/store.hpp"
#include "log/log.hpp"

namespace zarnic {

namespace asio = boost::asio;

namespace {

// The current time in whole seconds since the epoch, or nullopt when the
// clock reads before it.
std::optional<std::int64_t> epoch_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

asio::awaitable<void> purge_once(const std::shared_ptr<db::Pool>& pool) {
  const std::optional<std::int64_t> now = epoch_seconds();
  if (!now) {
    log::warn("zarnic", "exchange purge failed: {}", display(Error::internal("system clock reads before the Unix epoch")));
    co_return;
  }
  const Result<std::uint64_t> purged = co_await db::purge_expired_exchanges(pool, *now);
  if (!purged) {
    log::warn("zarnic", "exchange purge failed: {}", display(purged.error()));
  } else if (*purged > 0) {
    log::info("zarnic", "purged {} expired exchanges", *purged);
  }
}

}  // namespace

asio::awaitable<void> run_purge_task(std::shared_ptr<db::Pool> pool, std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    co_await purge_once(pool);
    due += period;
  }
}

}  // namespace zarnic
