#pragma once
// The background task that deletes expired key exchanges once an hour.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "db/pool.hpp"

namespace zarnic {

inline constexpr std::chrono::seconds purge_period{3600};

// Purges at once, then every `period` after the task started (tick k is due
// k × period after the start, however long each purge takes, so missed ticks
// run back to back). Logs "purged N expired exchanges" (INFO) when rows were
// deleted and "exchange purge failed: ..." (WARN) on failure. Never returns.
boost::asio::awaitable<void> run_purge_task(std::shared_ptr<db::Pool> pool,
                                            std::chrono::steady_clock::duration period = purge_period);

}  // namespace zarnic
