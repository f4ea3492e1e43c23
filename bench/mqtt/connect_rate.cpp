#include "connect_rate.hpp"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "client_set.hpp"
#include "clock.hpp"
#include "percentile.hpp"
#include "proc.hpp"

namespace zarnic::mqtt_load {
namespace {

constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t stuck_ns = 10'000 * ms;
constexpr std::uint64_t poll_ns = 20 * ms;

// A client refused as busy waits this long before it tries again.
constexpr std::uint64_t busy_backoff_ns = 10 * ms;

// CONNACK codes of a broker that sheds load: 3.1.1 "server unavailable",
// 5.0 "server unavailable" and "server busy".
bool is_busy_refusal(int reason) { return reason == 3 || reason == 0x88 || reason == 0x89; }

// One polling thread's share of the clients. Connects and disconnects are
// started between polls, never from inside the library's callbacks.
class ConnectLane final : public ClientEvents {
 public:
  ConnectLane(const Options& options, std::size_t index, std::size_t lanes, std::vector<Credential> credentials,
              std::size_t count)
      : options_(options), index_(index), lanes_(lanes), credentials_(std::move(credentials)), count_(count),
        clients_(*this, options.protocol, options.keepalive_s, options.ca_file), started_ns_(count, 0), busy_client_(count, false) {}

  // Cycles every client until `end_ns`, then lets the last round finish.
  void run(std::uint64_t measure_start_ns, std::uint64_t end_ns) {
    measure_start_ns_ = measure_start_ns;
    measure_end_ns_ = end_ns;
    const std::string prefix = "mqtt-load-" + std::to_string(getpid()) + "-c" + std::to_string(index_) + "-";
    if (auto added = clients_.add(count_, prefix, credentials_); !added) return fail(added.error());
    for (std::size_t c = 0; c < count_; ++c) to_connect_.push_back(c);
    // With a rate, this lane starts its share of connects at even intervals;
    // a backlog from a slow broker is dropped rather than caught up in a burst.
    const std::uint64_t interval_ns =
        options_.connect_rate > 0 ? static_cast<std::uint64_t>(1e9 * static_cast<double>(lanes_) / options_.connect_rate) : 0;
    std::uint64_t next_start_ns = now_ns();
    while (failure_.empty()) {
      std::uint64_t now = now_ns();
      std::uint64_t timeout_ns = poll_ns;
      if (now < end_ns) {
        if (interval_ns != 0 && next_start_ns + 100 * ms < now) next_start_ns = now;
        while (!to_connect_.empty() && (interval_ns == 0 || next_start_ns <= now)) {
          const std::size_t c = to_connect_.front();
          to_connect_.pop_front();
          started_ns_[c] = now_ns();
          if (auto opened = clients_.connect(c, options_.port); !opened) return fail(opened.error());
          next_start_ns += interval_ns;
        }
        if (interval_ns != 0 && !to_connect_.empty()) timeout_ns = std::min(timeout_ns, next_start_ns - std::min(next_start_ns, now));
      } else if (to_connect_.size() + backing_off_.size() == count_) {
        return;  // every client is back at rest
      }
      while (!backing_off_.empty() && backing_off_.front().second <= now) {
        to_connect_.push_back(backing_off_.front().first);
        backing_off_.pop_front();
      }
      for (const std::size_t c : to_disconnect_) clients_.disconnect(c);
      to_disconnect_.clear();
      for (std::size_t c = 0; c < count_; ++c) {
        if (started_ns_[c] != 0 && now > started_ns_[c] + stuck_ns) {
          return fail("client " + std::to_string(c) + " got no CONNACK within 10 s");
        }
      }
      if (auto polled = clients_.poll(std::chrono::nanoseconds(timeout_ns)); !polled) return fail(polled.error());
      if (now_ns() > end_ns + stuck_ns) return fail("clients did not come to rest after the window");
    }
  }

  const std::string& failure() const { return failure_; }
  std::uint64_t connects() const { return connects_; }
  std::uint64_t busy() const { return busy_; }
  std::uint64_t in_window() const { return in_window_; }
  std::vector<std::uint64_t>& latencies_ns() { return latencies_ns_; }

 private:
  void fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
  }

  void on_connect(std::size_t client, int reason) override {
    if (is_busy_refusal(reason)) {
      // The broker sheds load; the connection closes and the client tries
      // again in its turn.
      ++busy_;
      busy_client_[client] = true;
      started_ns_[client] = 0;
      return;
    }
    if (reason != 0) {
      return fail("the broker refused client " + std::to_string(client) + ": " + mosquitto_connack_string(reason));
    }
    const std::uint64_t now = now_ns();
    ++connects_;
    if (now >= measure_start_ns_ && now < measure_end_ns_) {
      ++in_window_;
      latencies_ns_.push_back(now - started_ns_[client]);
    }
    started_ns_[client] = 0;
    to_disconnect_.push_back(client);
  }

  void on_disconnect(std::size_t client, int reason) override {
    if (busy_client_[client]) {
      busy_client_[client] = false;
      backing_off_.emplace_back(client, now_ns() + busy_backoff_ns);
      return;
    }
    if (reason != 0) {
      return fail("client " + std::to_string(client) + " lost its connection: " + mosquitto_reason_string(reason));
    }
    to_connect_.push_back(client);
  }

  const Options& options_;
  std::size_t index_;
  std::size_t lanes_;
  std::vector<Credential> credentials_;
  std::size_t count_;
  ClientSet clients_;
  std::vector<std::uint64_t> started_ns_;  // when the client's connect began; 0 once answered
  std::vector<bool> busy_client_;          // refused as busy; its disconnect is expected
  std::deque<std::size_t> to_connect_;
  std::deque<std::pair<std::size_t, std::uint64_t>> backing_off_;  // client, when it may try again
  std::vector<std::size_t> to_disconnect_;
  std::uint64_t measure_start_ns_ = 0;
  std::uint64_t measure_end_ns_ = 0;
  std::uint64_t connects_ = 0;
  std::uint64_t busy_ = 0;
  std::uint64_t in_window_ = 0;
  std::vector<std::uint64_t> latencies_ns_;
  std::string failure_;
};

}  // namespace

std::expected<ConnectResult, std::string> run_connect_rate(const Options& options) {
  if (!options.credentials.empty() && options.credentials.size() < options.clients) {
    return std::unexpected(std::to_string(options.clients) + " clients need as many credentials, got " +
                           std::to_string(options.credentials.size()));
  }
  const std::size_t lanes = std::clamp<std::size_t>(options.threads, 1, options.clients);
  std::vector<std::unique_ptr<ConnectLane>> all;
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    std::vector<Credential> credentials;
    std::size_t count = 0;
    for (std::size_t c = lane; c < options.clients; c += lanes, ++count) {
      if (!options.credentials.empty()) credentials.push_back(options.credentials[c]);
    }
    all.push_back(std::make_unique<ConnectLane>(options, lane, lanes, std::move(credentials), count));
  }

  const std::uint64_t start = now_ns();
  const std::uint64_t measure_start = start + static_cast<std::uint64_t>(options.warmup_s * 1e9);
  const std::uint64_t measure_end = measure_start + static_cast<std::uint64_t>(options.duration_s * 1e9);
  std::vector<std::thread> threads;
  for (auto& lane : all) threads.emplace_back([&lane, measure_start, measure_end] { lane->run(measure_start, measure_end); });

  std::this_thread::sleep_for(std::chrono::nanoseconds(measure_start - std::min(measure_start, now_ns())));
  const double tool_start = own_cpu_seconds();
  const auto broker_start = options.broker_pid != 0 ? read_cpu_seconds(options.broker_pid) : std::nullopt;
  const std::uint64_t sampled_from = now_ns();
  std::this_thread::sleep_for(std::chrono::nanoseconds(measure_end - std::min(measure_end, now_ns())));
  const double sampled_s = static_cast<double>(now_ns() - sampled_from) / 1e9;
  ConnectResult result;
  result.tool_cpu = (own_cpu_seconds() - tool_start) / sampled_s;
  if (broker_start) {
    if (const auto end = read_cpu_seconds(options.broker_pid)) result.broker_cpu = (*end - *broker_start) / sampled_s;
  }
  for (auto& thread : threads) thread.join();

  std::vector<std::uint64_t> latencies;
  std::uint64_t in_window = 0;
  for (auto& lane : all) {
    if (!lane->failure().empty()) return std::unexpected(lane->failure());
    result.connects += lane->connects();
    result.refused_busy += lane->busy();
    in_window += lane->in_window();
    latencies.insert(latencies.end(), lane->latencies_ns().begin(), lane->latencies_ns().end());
  }
  result.window_s = static_cast<double>(measure_end - measure_start) / 1e9;
  result.connects_per_s = static_cast<double>(in_window) / result.window_s;
  result.p50_us = percentile_us(latencies, 50);
  result.p99_us = percentile_us(latencies, 99);
  result.max_us = percentile_us(latencies, 100);
  return result;
}

}  // namespace zarnic::mqtt_load
