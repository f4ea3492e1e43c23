#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/pool.hpp"
#include "db_test_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zarnic::Error;
using zarnic::Result;
using zarnic::db::Connection;
using zarnic::db::Pool;
using zarnic::db::PoolSettings;
using zarnic::db::testing::eventually;

// Opens private in-memory connections and counts how many it made.
struct CountingOpener {
  std::shared_ptr<std::atomic<int>> opened = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);

  Pool::Opener opener() const {
    return [opened = opened, fail = fail]() -> Result<Connection> {
      if (*fail) return std::unexpected(Error::database("unable to open database file"));
      ++*opened;
      return Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    };
  }
};

PoolSettings one_connection() {
  PoolSettings settings;
  settings.max_connections = 1;
  return settings;
}

// Occupies a connection until released; signals once it holds one.
struct Blocker {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  auto job() {
    return [this, released = released](Connection&) -> Result<void> {
      started.set_value();
      released.wait();
      return {};
    };
  }
};

TEST(PoolTest, JobsRunOnWorkerThreadsAndResumeOnTheCallersExecutor) {
  CountingOpener opener;
  auto pool = Pool::create(opener.opener());
  asio::io_context io;
  std::thread::id job_thread;
  std::thread::id resumed_thread;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto result = co_await pool->run([&](Connection& c) -> Result<int> {
          job_thread = std::this_thread::get_id();
          auto statement = c.prepare("SELECT 41 + 1");
          if (!statement) return std::unexpected(statement.error());
          (void)statement->step();
          return statement->column_int64(0).value();
        });
        resumed_thread = std::this_thread::get_id();
        EXPECT_EQ(result, 42);
      },
      asio::detached);
  io.run();
  EXPECT_NE(job_thread, std::thread::id{});
  EXPECT_NE(job_thread, std::this_thread::get_id());
  EXPECT_EQ(resumed_thread, std::this_thread::get_id());
}

// Writers on one database file without any busy wait: SQLite would refuse
// every writer that meets another's lock, so all succeeding shows that the
// pool lets only one write at a time.
TEST(PoolTest, WritesRunOneAtATime) {
  zarnic::db::testing::TempDir directory;
  const std::string file = directory.file("db.sqlite");
  PoolSettings settings;
  settings.max_connections = 4;
  auto pool = Pool::create(
      [file]() -> Result<Connection> {
        auto c = Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        if (c) (void)c->set_busy_timeout(0);
        return c;
      },
      settings);
  ASSERT_TRUE(pool->run_blocking([](Connection& c) { return c.exec("CREATE TABLE t (n INTEGER)"); }));

  constexpr int writes = 200;
  std::atomic<int> active = 0;
  std::atomic<int> most_active = 0;
  std::atomic<int> succeeded = 0;
  asio::io_context io;
  for (int i = 0; i < writes; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto insert = [&, i](Connection& c) -> Result<void> {
            const int now = ++active;
            for (int seen = most_active; now > seen && !most_active.compare_exchange_weak(seen, now);) {
            }
            auto done = c.exec("INSERT INTO t VALUES (" + std::to_string(i) + ")");
            --active;
            return done;
          };
          if (auto done = co_await pool->run_write(std::move(insert)); done) ++succeeded;
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(succeeded, writes);
  EXPECT_EQ(most_active, 1);
}

TEST(PoolTest, WaitersAreServedFirstComeFirstServed) {
  CountingOpener opener;
  auto pool = Pool::create(opener.opener(), one_connection());
  Blocker blocker;
  auto blocked = std::async(std::launch::async, [&] { return pool->run_blocking(blocker.job()); });
  blocker.started.get_future().wait();

  asio::io_context io;
  std::mutex mutex;
  std::vector<int> order;
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          (void)co_await pool->run([&, i](Connection&) -> Result<void> {
            std::lock_guard lock(mutex);
            order.push_back(i);
            return {};
          });
        },
        asio::detached);
  }
  // Every coroutine has queued its job before the connection frees up.
  io.poll();
  blocker.release.set_value();
  io.run();
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(PoolTest, WaiterGivesUpAfterTheAcquireTimeoutAndItsJobNeverRuns) {
  CountingOpener opener;
  auto settings = one_connection();
  settings.acquire_timeout = 100ms;
  auto pool = Pool::create(opener.opener(), settings);
  Blocker blocker;
  auto blocked = std::async(std::launch::async, [&] { return pool->run_blocking(blocker.job()); });
  blocker.started.get_future().wait();

  std::atomic<bool> ran = false;
  auto waited = zarnic::db::testing::run_to_completion(pool->run([&](Connection&) -> Result<void> {
    ran = true;
    return {};
  }));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), Error::database("pool timed out while waiting for an open connection"));

  blocker.release.set_value();
  EXPECT_TRUE(blocked.get());
  EXPECT_TRUE(pool->run_blocking([](Connection&) -> Result<void> { return {}; }));
  EXPECT_FALSE(ran);
}

TEST(PoolTest, OpensNoMoreThanTheLimitAndReusesConnections) {
  CountingOpener opener;
  PoolSettings settings;
  settings.max_connections = 2;
  auto pool = Pool::create(opener.opener(), settings);
  EXPECT_EQ(pool->open_connections(), 0u);

  std::latch both_busy(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished = 0;
  std::vector<std::future<Result<void>>> jobs;
  for (int i = 0; i < 6; ++i) {
    jobs.push_back(std::async(std::launch::async, [&, i] {
      return pool->run_blocking([&, i](Connection&) -> Result<void> {
        if (i < 2) {
          both_busy.count_down();
          released.wait();
        }
        ++finished;
        return {};
      });
    }));
    if (i == 1) both_busy.wait();
  }
  EXPECT_EQ(pool->open_connections(), 2u);
  EXPECT_EQ(finished, 0);
  release.set_value();
  for (auto& job : jobs) EXPECT_TRUE(job.get());
  EXPECT_EQ(finished, 6);
  EXPECT_EQ(*opener.opened, 2);
  EXPECT_EQ(pool->open_connections(), 2u);
}

// An idle connection is closed when it has sat unused too long, and any
// connection when it has lived too long; the next job opens a fresh one.
struct ExpiryCase {
  const char* name;
  std::chrono::milliseconds idle_timeout;
  std::chrono::milliseconds max_lifetime;
};

class PoolExpiry : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(PoolExpiry, ClosesTheConnectionAndOpensAFreshOneLater) {
  CountingOpener opener;
  PoolSettings settings;
  settings.idle_timeout = GetParam().idle_timeout;
  settings.max_lifetime = GetParam().max_lifetime;
  auto pool = Pool::create(opener.opener(), settings);

  ASSERT_TRUE(pool->run_blocking([](Connection&) -> Result<void> { return {}; }));
  EXPECT_TRUE(eventually([&] { return pool->open_connections() == 0; }));
  ASSERT_TRUE(pool->run_blocking([](Connection&) -> Result<void> { return {}; }));
  EXPECT_EQ(*opener.opened, 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, PoolExpiry,
                         ::testing::Values(ExpiryCase{"idle", 20ms, 1h},
                                           ExpiryCase{"lifetime", 1h, 20ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PoolTest, ConnectionLeftInATransactionIsReplacedBeforeHandOut) {
  CountingOpener opener;
  auto pool = Pool::create(opener.opener(), one_connection());
  ASSERT_TRUE(pool->run_blocking([](Connection& c) { return c.exec("BEGIN"); }));
  auto clean = pool->run_blocking([](Connection& c) -> Result<bool> { return c.in_transaction(); });
  EXPECT_EQ(clean, false);
  EXPECT_EQ(*opener.opened, 2);
  EXPECT_EQ(pool->open_connections(), 1u);
}

TEST(PoolTest, OpenFailureReachesTheJobAndFreesTheSlot) {
  CountingOpener opener;
  auto pool = Pool::create(opener.opener(), one_connection());
  *opener.fail = true;
  auto failed = pool->run_blocking([](Connection&) -> Result<void> { return {}; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error::database("unable to open database file"));
  EXPECT_EQ(pool->open_connections(), 0u);

  *opener.fail = false;
  EXPECT_TRUE(pool->run_blocking([](Connection&) -> Result<void> { return {}; }));
}

// The metrics hear of every statement's wait for a connection, and of every
// Database error, whether SQLite's, the opener's or the pool's time-out;
// other failures are the caller's business.
TEST(PoolTest, ObserversHearOfWaitsAndDatabaseErrors) {
  CountingOpener opener;
  auto settings = one_connection();
  settings.acquire_timeout = 200ms;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::duration> waits;
  std::atomic<int> errors = 0;
  settings.on_wait = [&](std::chrono::steady_clock::duration waited) {
    std::lock_guard lock(mutex);
    waits.push_back(waited);
  };
  settings.on_error = [&] { ++errors; };
  auto pool = Pool::create(opener.opener(), settings);

  *opener.fail = true;
  EXPECT_FALSE(pool->run_blocking([](Connection&) -> Result<void> { return {}; }));
  EXPECT_EQ(errors, 1);
  *opener.fail = false;

  const std::pair<std::function<Result<void>(Connection&)>, int> jobs[] = {
      {[](Connection&) -> Result<void> { return {}; }, 0},
      {[](Connection& c) -> Result<void> { return c.exec("SELECT * FROM missing_table"); }, 1},
      {[](Connection&) -> Result<void> { return std::unexpected(Error::bad_request("no")); }, 0},
      {[](Connection&) -> Result<void> { throw std::runtime_error("boom"); }, 0},
  };
  int expected_errors = 1;
  for (const auto& [job, failures] : jobs) {
    (void)pool->run_blocking(job);
    expected_errors += failures;
    EXPECT_EQ(errors, expected_errors);
  }

  // A statement queued behind a busy connection until the pool gives up:
  // its wait is the whole acquire time-out.
  Blocker blocker;
  auto blocked = std::async(std::launch::async, [&] { return pool->run_blocking(blocker.job()); });
  blocker.started.get_future().wait();
  EXPECT_FALSE(zarnic::db::testing::run_to_completion(pool->run([](Connection&) -> Result<void> { return {}; })));
  EXPECT_EQ(errors, expected_errors + 1);
  blocker.release.set_value();
  EXPECT_TRUE(blocked.get());

  std::lock_guard lock(mutex);
  ASSERT_EQ(waits.size(), std::size(jobs) + 3);
  EXPECT_EQ(std::count(waits.begin(), waits.end(), std::chrono::steady_clock::duration(settings.acquire_timeout)), 1);
}

TEST(PoolTest, ExceptionInAJobBecomesAnInternalError) {
  CountingOpener opener;
  auto pool = Pool::create(opener.opener());
  auto result =
      pool->run_blocking([](Connection&) -> Result<void> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::internal("boom"));
}

}  // namespace
