/*
 * Measures how much resident memory a broker uses per idle connection. The parent forks workers,
 * each holding as many connections as the open-file limit allows, and talks to them over two
 * pipes: a worker reports lines on one and stops when the other closes. run_idle warms the broker
 * up, reads its memory, connects the clients, holds them and reads the memory again before it lets
 * the workers go. That order matters, because the difference between the two readings is the
 * result.
 */
#include "idle.hpp"

#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include "client_set.hpp"
#include "clock.hpp"
#include "proc.hpp"

namespace zarnic::mqtt_load {
namespace {

constexpr std::uint64_t ms = 1'000'000;
constexpr std::size_t descriptors_per_client = 3;  // the socket and the library's wake-up pair
constexpr std::size_t spare_descriptors = 32;
constexpr std::size_t connects_in_flight = 32;     // per worker, to stay inside the listen backlog

// Adds the newline that read_reports needs before it accepts a line.
void write_line(int fd, const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] const auto written = write(fd, text.data(), text.size());
}

// One child process's share of the connections.
class IdleWorker final : public ClientEvents {
 public:
  explicit IdleWorker(const Options& options) : options_(options), clients_(*this, options.protocol, options.keepalive_s, options.ca_file) {}

  // Connects `count` clients, says "ready" on `up`, keeps them alive until
  // `down` closes, then says "done <connections lost>".
  int run(std::size_t worker, std::size_t count, int up, int down) {
    auto connected = connect_all(worker, count);
    if (!connected) {
      write_line(up, "error " + connected.error());
      return 1;
    }
    write_line(up, "ready");
    std::uint64_t next_keep_alive = now_ns() + 1000 * ms;
    while (true) {
      pollfd parent{down, POLLIN, 0};
      // Nothing is written to this pipe, so poll reports it once the parent's end is closed, which
      // also happens if the parent dies. The zero timeout leaves the waiting to clients_.poll, so
      // a stop is noticed after about 100 ms.
      if (::poll(&parent, 1, 0) > 0) break;
      if (!clients_.poll(std::chrono::milliseconds(100))) break;
      if (now_ns() >= next_keep_alive) {
        clients_.keep_alive();
        next_keep_alive = now_ns() + 1000 * ms;
      }
    }
    write_line(up, "done " + std::to_string(lost_));
    return 0;
  }

 private:
  std::expected<void, std::string> connect_all(std::size_t worker, std::size_t count) {
    // The parent's pid gives the workers of a run a common prefix, and the worker number keeps
    // their client ids apart.
    const std::string prefix = "mqtt-load-" + std::to_string(getppid()) + "-w" + std::to_string(worker) + "-";
    if (auto added = clients_.add(count, prefix); !added) return added;
    const std::uint64_t deadline = now_ns() + 120'000 * ms;
    std::size_t started = 0;
    while (connected_ < count) {
      if (!failure_.empty()) return std::unexpected(failure_);
      if (now_ns() >= deadline) {
        return std::unexpected("timed out with " + std::to_string(connected_) + " of " + std::to_string(count) +
                               " connections accepted");
      }
      // Tops up to 32 unanswered connects: with 40 started and 10 accepted, 30 are open and two
      // more begin.
      while (started < count && started - connected_ < connects_in_flight) {
        if (auto opened = clients_.connect(started, options_.port); !opened) {
          return std::unexpected("connection " + std::to_string(started) + ": " + opened.error());
        }
        ++started;
      }
      if (auto polled = clients_.poll(std::chrono::milliseconds(50)); !polled) return polled;
    }
    return {};
  }

  void on_connect(std::size_t client, int reason) override {
    if (reason != 0) {
      failure_ = "the broker refused client " + std::to_string(client) + ": " + mosquitto_connack_string(reason);
    } else {
      ++connected_;
    }
  }

  void on_disconnect(std::size_t client, int reason) override {
    // Once connected, only this count matters: run reports it and no longer looks at failure_,
    // which serves to end connect_all.
    ++lost_;
    if (failure_.empty()) failure_ = "client " + std::to_string(client) + " lost its connection: " +
                                     mosquitto_reason_string(reason);
  }

  const Options& options_;
  ClientSet clients_;
  std::size_t connected_ = 0;
  std::size_t lost_ = 0;
  std::string failure_;
};

// -1 marks a process or descriptor that is gone, so stop_workers and reap_workers skip it when
// called again.
struct Worker {
  pid_t pid = -1;
  int up = -1;    // the child's reports
  int down = -1;  // closed to tell the child to stop
  std::string buffer;
  std::string last_line;
};

// Reads what is available from one worker and keeps its last complete line;
// false once the pipe has closed.
bool read_reports(Worker& worker) {
  char chunk[512];
  const auto got = read(worker.up, chunk, sizeof chunk);
  // 0 means the child's end has closed; a read error is treated the same way.
  if (got <= 0) return false;
  worker.buffer.append(chunk, static_cast<std::size_t>(got));
  // Whatever follows the last newline stays in the buffer: "rea" leaves last_line as it was, and
  // "dy\n" then completes "ready".
  for (auto newline = worker.buffer.find('\n'); newline != std::string::npos; newline = worker.buffer.find('\n')) {
    worker.last_line = worker.buffer.substr(0, newline);
    worker.buffer.erase(0, newline + 1);
  }
  return true;
}

// Waits until every worker's last line starts with `word`, up to the
// deadline; fails on an error line, a closed pipe or the time-out.
std::expected<void, std::string> await_all(std::vector<Worker>& workers, std::string_view word, std::uint64_t deadline) {
  while (true) {
    std::vector<pollfd> waiting;
    for (auto& worker : workers) {
      // Cuts off the six characters of "error " and passes the rest on as the reason.
      if (worker.last_line.starts_with("error")) return std::unexpected(worker.last_line.substr(6));
      // Workers that have already reported are left out, so the closed pipe of a finished one is
      // not taken for an error.
      if (!worker.last_line.starts_with(word)) waiting.push_back(pollfd{worker.up, POLLIN, 0});
    }
    if (waiting.empty()) return {};
    const std::uint64_t now = now_ns();
    if (now >= deadline) return std::unexpected("timed out waiting for the workers to report " + std::string(word));
    // The added 1 rounds up, so that less than a millisecond left does not become a timeout of 0
    // and a busy loop. A failed poll, such as one cut short by a signal, goes round again and
    // meets the deadline check.
    if (::poll(waiting.data(), waiting.size(), static_cast<int>(std::min<std::uint64_t>((deadline - now) / ms + 1, 1000))) <
        0) {
      continue;
    }
    for (const auto& ready : waiting) {
      if (ready.revents == 0) continue;
      auto worker = std::find_if(workers.begin(), workers.end(), [&](const Worker& w) { return w.up == ready.fd; });
      // A closed pipe shows up in revents as POLLHUP although only POLLIN was asked for, and the
      // read then finds its end. A last line still in the pipe is read first.
      if (!read_reports(*worker) && !worker->last_line.starts_with(word)) {
        return std::unexpected("a worker exited early" +
                               (worker->last_line.empty() ? std::string() : ": " + worker->last_line));
      }
    }
  }
}

// Closing the pipe is the whole stop signal. With force the child is killed as well and sends no
// final report.
void stop_workers(std::vector<Worker>& workers, bool force) {
  for (auto& worker : workers) {
    if (worker.down >= 0) close(worker.down);
    worker.down = -1;
    if (force && worker.pid > 0) kill(worker.pid, SIGKILL);
  }
}

// waitpid blocks until the child has exited, so stop_workers has to come first.
void reap_workers(std::vector<Worker>& workers) {
  for (auto& worker : workers) {
    if (worker.pid > 0) waitpid(worker.pid, nullptr, 0);
    if (worker.up >= 0) close(worker.up);
    worker.pid = -1;
    worker.up = -1;
  }
}

std::expected<std::vector<Worker>, std::string> start_workers(const Options& options, std::size_t count,
                                                              std::size_t per_worker) {
  std::vector<Worker> workers;
  for (std::size_t first = 0, index = 0; first < count; first += per_worker, ++index) {
    // 1,000 connections at 330 per worker give shares of 330, 330, 330 and 10.
    const std::size_t share = std::min(per_worker, count - first);
    int up[2];
    int down[2];
    if (pipe(up) != 0 || pipe(down) != 0) {
      stop_workers(workers, true);
      reap_workers(workers);
      return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(up[0]);
      close(down[1]);
      // The child inherits the parent's ends of the earlier workers' pipes. If it kept a copy of a
      // sibling's down end, that sibling would not see the pipe close when the parent closes its
      // own.
      for (const auto& sibling : workers) {
        close(sibling.up);
        close(sibling.down);
      }
      int status = 0;
      {
        IdleWorker worker(options);
        status = worker.run(index, share, up[1], down[0]);
      }
      _exit(status);
    }
    // With the parent's copy of the write end closed, the child's exit shows as end of file on
    // up[0].
    close(up[1]);
    close(down[0]);
    if (pid < 0) {
      close(up[0]);
      close(down[1]);
      stop_workers(workers, true);
      reap_workers(workers);
      return std::unexpected(std::string("fork: ") + std::strerror(errno));
    }
    Worker& started = workers.emplace_back();
    started.pid = pid;
    started.up = up[0];
    started.down = down[1];
  }
  return workers;
}

// One connection comes and goes before the baseline is read: the code it
// pages into the broker and the start-up of the broker's threads are not
// memory per connection.
std::expected<void, std::string> warm_up(const Options& options, std::size_t per_worker) {
  auto workers = start_workers(options, 1, per_worker);
  if (!workers) return std::unexpected(workers.error());
  auto ready = await_all(*workers, "ready", now_ns() + 30'000 * ms);
  // A worker that did not get ready is killed, as it may be stuck connecting; a ready one is left
  // to finish and report.
  stop_workers(*workers, !ready);
  auto done = ready ? await_all(*workers, "done", now_ns() + 30'000 * ms) : ready;
  reap_workers(*workers);
  if (!done) return std::unexpected("warm-up: " + done.error());
  // The broker ends the connection after the client has gone.
  ::usleep(500'000);
  return {};
}

}  // namespace

std::expected<IdleResult, std::string> run_idle(const Options& options) {
  const std::uint64_t limit = raise_open_file_limit();
  // Keeps the subtraction below from wrapping and per_worker from being 0, with which
  // start_workers would not advance. A limit of 36 gives 1 and a limit of 1,024 gives 330.
  if (limit <= spare_descriptors + descriptors_per_client) return std::unexpected("the open-file limit is too low");
  const std::size_t per_worker = (limit - spare_descriptors) / descriptors_per_client;
  if (auto warm = warm_up(options, per_worker); !warm) return std::unexpected(warm.error());

  const auto baseline = read_vm_rss_kib(options.broker_pid);
  if (!baseline) return std::unexpected("cannot read VmRSS of process " + std::to_string(options.broker_pid));

  IdleResult result;
  result.connections = options.connections;
  result.rss_baseline_kib = *baseline;
  const std::uint64_t start = now_ns();
  auto workers = start_workers(options, options.connections, per_worker);
  if (!workers) return std::unexpected(workers.error());
  result.workers = workers->size();

  // For failures while workers are still running: without the kill and the reaping they would
  // outlive this call.
  const auto fail = [&](std::string why) -> std::expected<IdleResult, std::string> {
    stop_workers(*workers, true);
    reap_workers(*workers);
    return std::unexpected(std::move(why));
  };

  // Longer than the 120 s a worker allows itself, so its own, more exact message normally arrives
  // first.
  if (auto ready = await_all(*workers, "ready", start + 180'000 * ms); !ready) return fail(ready.error());
  result.connect_s = static_cast<double>(now_ns() - start) / 1e9;

  // Hold the connections; a report before the end means a worker failed.
  const std::uint64_t hold_end = now_ns() + static_cast<std::uint64_t>(options.hold_s * 1e9);
  // Here the time-out is the wanted outcome and is recognised by the start of await_all's message,
  // so that wording must not change on its own.
  if (auto early = await_all(*workers, "done", hold_end); early) return fail("a worker stopped while holding");
  else if (!early.error().starts_with("timed out")) return fail(early.error());

  const auto rss = read_vm_rss_kib(options.broker_pid);
  if (!rss) return fail("cannot read VmRSS of process " + std::to_string(options.broker_pid));
  result.rss_kib = *rss;
  // Growth from 50,000 to 250,000 KiB over 10,000 connections gives 20,480 bytes each. Subtracting
  // as doubles lets a shrunken process give a negative figure.
  result.bytes_per_connection =
      (static_cast<double>(*rss) - static_cast<double>(*baseline)) * 1024.0 / static_cast<double>(options.connections);

  // Comes after the memory reading, while the connections were still open, and without force, so
  // that the workers can report their losses.
  stop_workers(*workers, false);
  auto done = await_all(*workers, "done", now_ns() + 30'000 * ms);
  std::size_t lost = 0;
  for (const auto& worker : *workers) {
    // "done 3" adds 3 to the total.
    if (worker.last_line.starts_with("done ")) lost += std::stoul(worker.last_line.substr(5));
  }
  reap_workers(*workers);
  if (!done) return std::unexpected(done.error());
  if (lost > 0) return std::unexpected(std::to_string(lost) + " idle connections were dropped by the broker");
  return result;
}

}  // namespace zarnic::mqtt_load
