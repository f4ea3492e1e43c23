// Login load on a running zarnic HTTP API at 127.0.0.1:<port>: registers
// DEVICES devices, then for DURATION seconds CLIENTS concurrent clients, each
// on its own kept-alive connection and cycling over its own share of the
// devices, log in (challenge, then signed verify) as fast as answers come.
// Prints the logins per second and the p50/p99 latency of a whole login, and
// a final "summary key=value ..." line for scripts. Any failed exchange is
// reported and makes the exit status 1.
//
//   login_bench --port P [--devices 256] [--clients 64] [--duration 10]
//               [--threads 1] [--timeout 10] [--server-pid PID]
//
// The machine is often shared, so the CPU time spent during the login phase
// is reported too: this tool's own, the server's (with --server-pid, read
// from /proc) and the whole machine's busy time, from which a script can
// tell how much of the machine the two actually had.
//
// The run ends by itself: registration sends at most DEVICES/CLIENTS
// requests per client, no login starts after DURATION, and every connect,
// write and read gives up after TIMEOUT seconds.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "login_flow.hpp"
#include "parse_number.hpp"
#include "proc.hpp"
#include "signing_key.hpp"

namespace {

namespace asio = boost::asio;
using namespace zarnic::bench;
using Clock = std::chrono::steady_clock;
using zarnic::mqtt_load::cpu_times;
using zarnic::mqtt_load::CpuTimes;

struct Options {
  std::uint16_t port = 0;
  int devices = 256;
  int clients = 64;
  double duration_seconds = 10;
  int threads = 1;
  double timeout_seconds = 10;
  int server_pid = 0;
};

constexpr const char* usage =
    "usage: login_bench --port P [--devices N] [--clients C] [--duration SECONDS] [--threads T] "
    "[--timeout SECONDS] [--server-pid PID]\n";

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    bool ok = false;
    if (name == "--port")
      ok = parse_number(value, options.port) && options.port != 0;
    else if (name == "--devices")
      ok = parse_number(value, options.devices) && options.devices > 0;
    else if (name == "--clients")
      ok = parse_number(value, options.clients) && options.clients > 0;
    else if (name == "--duration")
      ok = parse_number(value, options.duration_seconds) && options.duration_seconds > 0;
    else if (name == "--threads")
      ok = parse_number(value, options.threads) && options.threads > 0;
    else if (name == "--timeout")
      ok = parse_number(value, options.timeout_seconds) && options.timeout_seconds > 0;
    else if (name == "--server-pid")
      ok = parse_number(value, options.server_pid) && options.server_pid > 0;
    if (!ok) return std::nullopt;
  }
  if (options.port == 0 || options.clients > options.devices) return std::nullopt;
  return options;
}

// Failures from every client: all counted, the first few printed, so that a
// server answering errors at full speed does not flood the terminal.
class FailureLog {
 public:
  void add(int client, const std::string& message) {
    const std::lock_guard lock(mutex_);
    if (++count_ <= printed_limit) std::fprintf(stderr, "login_bench: client %d: %s\n", client, message.c_str());
  }

  std::uint64_t count() const {
    const std::lock_guard lock(mutex_);
    return count_;
  }

  void print_unprinted() const {
    const std::lock_guard lock(mutex_);
    if (count_ > printed_limit) {
      std::fprintf(stderr, "login_bench: %llu more failures not printed\n",
                   static_cast<unsigned long long>(count_ - printed_limit));
    }
  }

 private:
  static constexpr std::uint64_t printed_limit = 20;
  mutable std::mutex mutex_;
  std::uint64_t count_ = 0;
};

// One simulated client: its connection, its devices and what it measured.
// Only its own coroutine touches it while the io_context runs.
struct Client {
  Client(asio::any_io_executor executor, const Options& options)
      : strand(std::move(executor)),
        http(strand, options.port,
             std::chrono::milliseconds(static_cast<std::int64_t>(options.timeout_seconds * 1000))) {}

  asio::any_io_executor strand;
  HttpClient http;
  std::vector<SigningKey> keys;
  std::vector<Device> devices;
  std::vector<std::uint32_t> latencies_us;
};

asio::awaitable<void> register_all(Client& client, int index, FailureLog& failures, std::atomic<bool>& stop) {
  for (SigningKey& key : client.keys) {
    if (stop.load()) co_return;
    auto device = co_await register_device(client.http, std::move(key));
    if (!device) {
      failures.add(index, device.error().message);
      stop.store(true);
      co_return;
    }
    client.devices.push_back(std::move(*device));
  }
  client.keys.clear();
}

asio::awaitable<void> log_in_until(Client& client, int index, Clock::time_point deadline, FailureLog& failures) {
  for (std::size_t next = 0; Clock::now() < deadline; ++next) {
    const Device& device = client.devices[next % client.devices.size()];
    const Clock::time_point start = Clock::now();
    const auto outcome = co_await log_in(client.http, device);
    if (!outcome) {
      failures.add(index, outcome.error().message);
      // A server that drops or refuses connections would otherwise be
      // hammered with reconnects for the rest of the run.
      if (outcome.error().connection_lost) co_return;
      continue;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    client.latencies_us.push_back(static_cast<std::uint32_t>(elapsed.count()));
  }
}

// Runs the io_context on `threads` threads until it has no work left, then
// readies it for the next phase.
void run(asio::io_context& io, int threads) {
  std::vector<std::jthread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run(); });
  io.run();
  extra.clear();
  io.restart();
}

// Spawns one coroutine per client on the client's strand; an exception that
// escapes one is logged as a failure of that client.
template <class MakeTask>
void spawn_each(std::vector<std::unique_ptr<Client>>& clients, FailureLog& failures, MakeTask make_task) {
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const int index = static_cast<int>(i);
    asio::co_spawn(clients[i]->strand, make_task(*clients[i], index), [&failures, index](std::exception_ptr error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        failures.add(index, std::string("exception: ") + e.what());
      }
    });
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Nearest-rank percentile of sorted values, in milliseconds.
double percentile_ms(const std::vector<std::uint32_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1] / 1000.0;
}

int bench(const Options& options) {
  std::printf("login_bench: 127.0.0.1:%u, %d devices, %d clients, %g s, %d client thread(s)\n",
              static_cast<unsigned>(options.port), options.devices, options.clients, options.duration_seconds,
              options.threads);
  asio::io_context io(options.threads);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < options.clients; ++i) {
    clients.push_back(std::make_unique<Client>(asio::make_strand(io), options));
  }
  for (int i = 0; i < options.devices; ++i) {
    auto key = SigningKey::generate();
    if (!key) {
      std::fprintf(stderr, "login_bench: key generation failed: %s\n", key.error().c_str());
      return 1;
    }
    clients[static_cast<std::size_t>(i % options.clients)]->keys.push_back(std::move(*key));
  }

  FailureLog failures;
  std::atomic<bool> stop{false};
  const Clock::time_point registration_start = Clock::now();
  spawn_each(clients, failures,
             [&](Client& client, int index) { return register_all(client, index, failures, stop); });
  run(io, options.threads);
  if (failures.count() != 0) {
    failures.print_unprinted();
    std::fprintf(stderr, "login_bench: registration failed\n");
    return 1;
  }
  std::printf("registered %d devices in %.2f s\n", options.devices, seconds_since(registration_start));
  std::fflush(stdout);

  const CpuTimes cpu_start = cpu_times(options.server_pid);
  const Clock::time_point login_start = Clock::now();
  const auto deadline = login_start + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(options.duration_seconds));
  spawn_each(clients, failures,
             [&](Client& client, int index) { return log_in_until(client, index, deadline, failures); });
  run(io, options.threads);
  const double elapsed = seconds_since(login_start);
  const CpuTimes used = cpu_times(options.server_pid) - cpu_start;

  std::vector<std::uint32_t> latencies;
  for (const auto& client : clients)
    latencies.insert(latencies.end(), client->latencies_us.begin(), client->latencies_us.end());
  std::sort(latencies.begin(), latencies.end());
  const double rate = static_cast<double>(latencies.size()) / elapsed;
  const double p50 = percentile_ms(latencies, 0.50);
  const double p99 = percentile_ms(latencies, 0.99);
  failures.print_unprinted();
  std::printf("logins %zu in %.2f s: %.1f logins/s, latency p50 %.3f ms, p99 %.3f ms, failures %llu\n",
              latencies.size(), elapsed, rate, p50, p99, static_cast<unsigned long long>(failures.count()));
  std::printf("cpu seconds during the logins: login_bench %.2f, server %.2f, machine %.2f of %.2f (%u cores)\n",
              used.self, used.server, used.machine,
              elapsed * std::thread::hardware_concurrency(), std::thread::hardware_concurrency());
  std::printf(
      "summary logins=%zu seconds=%.3f logins_per_s=%.1f p50_ms=%.3f p99_ms=%.3f failures=%llu client_cpu_s=%.3f "
      "server_cpu_s=%.3f machine_cpu_s=%.3f\n",
      latencies.size(), elapsed, rate, p50, p99, static_cast<unsigned long long>(failures.count()),
      used.self, used.server, used.machine);
  return failures.count() == 0 && !latencies.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fputs(usage, stderr);
    std::fputs("(--port is required and --clients may not exceed --devices)\n", stderr);
    return 2;
  }
  try {
    return bench(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "login_bench: %s\n", e.what());
    return 1;
  }
}
