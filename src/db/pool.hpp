#pragma once
// The shared connection pool. Statements run on the pool's own worker
// threads, never on the caller's: a coroutine co_awaits `run` and resumes on
// its own executor with the result.

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/sqlite.hpp"
#include "error.hpp"

namespace zarnic::db {

struct PoolSettings {
  // Upper bound on open connections, and the number of worker threads.
  std::size_t max_connections = 5;
  // How long a statement waits for a free connection before failing.
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  // An unused connection is closed after this long.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  // Every connection is closed after this long, used or not.
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
  // Told, on a pool thread, how long each statement waited for a connection
  // (until it had one, or until the pool gave up); unset: nobody is.
  std::function<void(std::chrono::steady_clock::duration)> on_wait;
  // Told, on a pool thread, of each statement that ended with a Database
  // error (from SQLite or from the pool); unset: nobody is.
  std::function<void()> on_error;
};

// The Database error message of a statement that found no free connection
// within the acquire time-out.
inline constexpr std::string_view pool_timeout_message =
    "pool timed out while waiting for an open connection";
// The Database error message of statements still queued when the pool is destroyed.
inline constexpr std::string_view pool_closed_message = "pool closed";

// A function run on a pooled connection: it returns a Result of some kind,
// so that pool failures can be reported in the same type.
template <class F>
concept PoolJob = std::invocable<F&, Connection&> &&
    std::constructible_from<std::invoke_result_t<F&, Connection&>, std::unexpected<Error>> &&
    std::move_constructible<std::invoke_result_t<F&, Connection&>>;

namespace detail {

// One queued job. The worker first runs it, then returns the connection to
// the pool, and only then completes it, so a caller that resumes and runs
// its next statement finds the connection free.
class PoolTask {
 public:
  virtual ~PoolTask() = default;
  // Runs the job on the lent connection, or records the pool's failure.
  virtual void run(Result<Connection*> lease) noexcept = 0;
  // Hands the result to the caller.
  virtual void complete() noexcept = 0;
  // Whether the result run() recorded is a Database error.
  virtual bool failed_in_database() const noexcept = 0;
};

template <class F, class Deliver>
class PoolTaskFor final : public PoolTask {
 public:
  using R = std::invoke_result_t<F&, Connection&>;

  PoolTaskFor(F job, Deliver deliver) : job_(std::move(job)), deliver_(std::move(deliver)) {}

  void run(Result<Connection*> lease) noexcept override {
    if (!lease) {
      result_.emplace(std::unexpected(std::move(lease.error())));
      return;
    }
    try {
      result_.emplace(job_(**lease));
    } catch (const std::exception& e) {
      result_.emplace(std::unexpected(Error::internal(e.what())));
    } catch (...) {
      result_.emplace(std::unexpected(Error::internal("unknown exception in a database job")));
    }
  }

  void complete() noexcept override { deliver_(std::move(*result_)); }
  bool failed_in_database() const noexcept override {
    if constexpr (requires(const R& r) { r.has_value() || r.error().kind == Error::Kind::database; }) {
      return result_ && !result_->has_value() && result_->error().kind == Error::Kind::database;
    } else {
      return false;
    }
  }

 private:
  F job_;
  Deliver deliver_;
  std::optional<R> result_;
};

}  // namespace detail

// Opens connections lazily (none while idle), at most `max_connections`,
// hands them out first come, first served, checks each one before handing
// it out, and closes connections that sat idle or lived too long. All
// methods are thread-safe. The pool must not be destroyed from inside a job.
class Pool {
 public:
  // Makes a new connection with its per-connection settings applied; called
  // on a worker thread.
  using Opener = std::function<Result<Connection>()>;

  // Starts the worker threads; opens nothing yet.
  static std::shared_ptr<Pool> create(Opener opener, PoolSettings settings = {});

  // Fails every statement still waiting with pool_closed_message, waits for
  // running ones, and closes all connections.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs `job` on a pooled connection on a worker thread and completes on
  // the awaiting coroutine's executor. Pool failures (time-out, a connection
  // that cannot be opened) arrive as Database errors in the job's result
  // type; an exception escaping the job becomes an Internal error. The
  // caller keeps the pool alive until the await completes.
  //
  // With g++ 12, name the job before awaiting it (`auto job = [...](...)
  // {...}; co_await pool->run(std::move(job));`): a lambda with captures
  // written inside the co_await expression is an aggregate temporary, which
  // that compiler copies bitwise into the coroutine frame, corrupting any
  // captured std::string.
  template <PoolJob F>
  auto run(F job) -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
    using R = std::invoke_result_t<F&, Connection&>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        [this](auto handler, F job) {
          // The work guard keeps the caller's executor running while the job
          // is away on a worker thread.
          auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          auto deliver = [handler = std::move(handler), work = std::move(work)](R result) mutable {
            auto executor = work.get_executor();
            boost::asio::post(executor,
                              [handler = std::move(handler), result = std::move(result)]() mutable {
                                std::move(handler)(std::move(result));
                              });
            work.reset();
          };
          submit(std::make_unique<detail::PoolTaskFor<F, decltype(deliver)>>(std::move(job),
                                                                             std::move(deliver)));
        },
        boost::asio::use_awaitable, std::move(job));
  }

  // Runs `job` like `run`, for a job that changes the database: such jobs run
  // one at a time. SQLite admits one writer at a time anyway; queueing the
  // writers here, each woken as soon as the one before is done, keeps them
  // out of SQLite's busy wait, which polls with growing sleeps and under
  // sustained writing let statements run past their busy time-out.
  template <PoolJob F>
  auto run_write(F job) -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
    auto serialised = [this, job = std::move(job)](Connection& connection) mutable {
      std::lock_guard lock(write_mutex_);
      return job(connection);
    };
    return run(std::move(serialised));
  }

  // Runs `job` like `run` but blocks the calling thread until it is done.
  // For start-up code only; never call it from a worker or network thread.
  template <PoolJob F>
  auto run_blocking(F job) -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    std::promise<R> promise;
    auto future = promise.get_future();
    auto deliver = [promise = std::move(promise)](R result) mutable {
      promise.set_value(std::move(result));
    };
    submit(std::make_unique<detail::PoolTaskFor<F, decltype(deliver)>>(std::move(job),
                                                                       std::move(deliver)));
    return future.get();
  }

  // Connections currently open, in use or idle.
  std::size_t open_connections() const;

 private:
  using Task = std::unique_ptr<detail::PoolTask>;

  struct Waiting {
    Task task;
    std::chrono::steady_clock::time_point deadline;
  };

  struct Slot {
    Connection connection;
    std::chrono::steady_clock::time_point opened_at;
    std::chrono::steady_clock::time_point idle_since;
  };

  Pool(Opener opener, PoolSettings settings);

  void submit(Task task);
  void worker_loop();
  void housekeeper_loop();
  // Takes an idle connection that passes the checks, or opens one.
  // Called and returns with the lock held; drops it while opening or checking.
  Result<Slot> acquire(std::unique_lock<std::mutex>& lock);
  void give_back(Slot slot);
  void wake_housekeeper(std::chrono::steady_clock::time_point deadline);

  const Opener opener_;
  const PoolSettings settings_;

  mutable std::mutex mutex_;
  std::mutex write_mutex_;  // held by a job of run_write while it runs
  std::condition_variable work_ready_;
  std::condition_variable housekeeping_;
  std::deque<Waiting> queue_;
  // Ordered by idle_since: returned connections go to the back and the
  // most recently used one is taken first, so surplus connections age out.
  std::deque<Slot> idle_;
  std::size_t open_ = 0;
  bool stopping_ = false;
  // When the housekeeper will next wake by itself; it only needs a
  // notification for an earlier deadline.
  std::chrono::steady_clock::time_point housekeeper_wakes_at_ =
      std::chrono::steady_clock::time_point::min();

  std::vector<std::thread> workers_;
  std::thread housekeeper_;
};

}  // namespace zarnic::db
