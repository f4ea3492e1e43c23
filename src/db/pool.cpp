#include "db/pool.hpp"

#include <algorithm>
#include <pthread.h>
#include <string>

namespace zarnic::db {

using Clock = std::chrono::steady_clock;

namespace {

// Names a pool thread for `top -H` and /proc/<pid>/task/*/comm; the kernel
// keeps 15 characters, which "db-" and a worker's index never reach.
void name_thread(std::thread& thread, const std::string& name) {
  pthread_setname_np(thread.native_handle(), name.c_str());
}

}  // namespace

std::shared_ptr<Pool> Pool::create(Opener opener, PoolSettings settings) {
  return std::shared_ptr<Pool>(new Pool(std::move(opener), settings));
}

Pool::Pool(Opener opener, PoolSettings settings) : opener_(std::move(opener)), settings_(settings) {
  const std::size_t workers = std::max<std::size_t>(settings_.max_connections, 1);
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { worker_loop(); });
    name_thread(workers_.back(), "db-" + std::to_string(i));
  }
  housekeeper_ = std::thread([this] { housekeeper_loop(); });
  name_thread(housekeeper_, "db-housekeeper");
}

Pool::~Pool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  housekeeping_.notify_all();
  for (auto& worker : workers_) worker.join();
  housekeeper_.join();

  for (auto& waiting : queue_) {
    waiting.task->run(std::unexpected(Error::database(std::string(pool_closed_message))));
    waiting.task->complete();
  }
  queue_.clear();
  idle_.clear();
}

std::size_t Pool::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void Pool::submit(Task task) {
  const auto deadline = Clock::now() + settings_.acquire_timeout;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Waiting{std::move(task), deadline});
    wake_housekeeper(deadline);
  }
  work_ready_.notify_one();
}

// Called with the lock held.
void Pool::wake_housekeeper(Clock::time_point deadline) {
  if (deadline < housekeeper_wakes_at_) {
    housekeeper_wakes_at_ = Clock::time_point::min();
    housekeeping_.notify_one();
  }
}

void Pool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Task task = std::move(queue_.front().task);
    const Clock::time_point submitted = queue_.front().deadline - settings_.acquire_timeout;
    queue_.pop_front();

    auto slot = acquire(lock);
    lock.unlock();
    if (settings_.on_wait) settings_.on_wait(Clock::now() - submitted);
    if (!slot) {
      task->run(std::unexpected(std::move(slot.error())));
    } else {
      task->run(&slot->connection);
      give_back(std::move(*slot));
    }
    if (settings_.on_error && task->failed_in_database()) settings_.on_error();
    task->complete();
    // Whatever the task captured is released before the next wait.
    task.reset();
    lock.lock();
  }
}

Result<Pool::Slot> Pool::acquire(std::unique_lock<std::mutex>& lock) {
  while (!idle_.empty()) {
    Slot slot = std::move(idle_.back());
    idle_.pop_back();
    lock.unlock();
    const bool usable =
        Clock::now() < slot.opened_at + settings_.max_lifetime && slot.connection.is_alive();
    if (usable) {
      lock.lock();
      return slot;
    }
    { Slot closing = std::move(slot); }
    lock.lock();
    --open_;
  }

  ++open_;
  lock.unlock();
  auto connection = opener_();
  lock.lock();
  if (!connection) {
    --open_;
    return std::unexpected(std::move(connection.error()));
  }
  const auto now = Clock::now();
  return Slot{std::move(*connection), now, now};
}

void Pool::give_back(Slot slot) {
  const auto now = Clock::now();
  if (now >= slot.opened_at + settings_.max_lifetime) {
    { Slot closing = std::move(slot); }
    std::lock_guard lock(mutex_);
    --open_;
    return;
  }
  slot.idle_since = now;
  const auto expires =
      std::min(now + settings_.idle_timeout, slot.opened_at + settings_.max_lifetime);
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(slot));
  wake_housekeeper(expires);
}

void Pool::housekeeper_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();

    std::vector<Task> expired;
    while (!queue_.empty() && queue_.front().deadline <= now) {
      expired.push_back(std::move(queue_.front().task));
      queue_.pop_front();
    }
    std::vector<Slot> closing;
    auto next = Clock::time_point::max();
    for (auto it = idle_.begin(); it != idle_.end();) {
      const auto expires =
          std::min(it->idle_since + settings_.idle_timeout, it->opened_at + settings_.max_lifetime);
      if (expires <= now) {
        closing.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        next = std::min(next, expires);
        ++it;
      }
    }

    if (!expired.empty() || !closing.empty()) {
      open_ -= closing.size();
      lock.unlock();
      for (auto& task : expired) {
        if (settings_.on_wait) settings_.on_wait(settings_.acquire_timeout);
        task->run(std::unexpected(Error::database(std::string(pool_timeout_message))));
        if (settings_.on_error) settings_.on_error();
        task->complete();
      }
      expired.clear();
      closing.clear();
      lock.lock();
      continue;
    }

    if (!queue_.empty()) next = std::min(next, queue_.front().deadline);
    housekeeper_wakes_at_ = next;
    if (next == Clock::time_point::max()) {
      housekeeping_.wait(lock);
    } else {
      housekeeping_.wait_until(lock, next);
    }
    housekeeper_wakes_at_ = Clock::time_point::min();
  }
}

}  // namespace zarnic::db
