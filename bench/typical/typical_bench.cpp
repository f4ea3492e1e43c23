// typical_bench: load on a running zarnic (HTTP API and MQTT broker on
// 127.0.0.1) in one of two modes, printing readable lines and a final
// "result key=value ..." line for scripts.
//
//   typical_bench path  --http-port P --mqtt-port M [--users 50] [--duration 10]
//   typical_bench mixed --http-port P [--clients 64] [--duration 10]
//   common: [--threads 1] [--timeout 10] [--server-pid PID]
//
// path: USERS/2 pairs in flight, each running the typical path of two fresh
// users over and over (path.hpp), or, with --rate, starting paths at that
// many per second in all; paths/s, path latency and the time spent per
// stage. mixed: CLIENTS clients repeating the request cycle of
// mixed.hpp; requests/s and latency by request kind.
//
// No path or cycle starts after DURATION; the figures count everything
// that finished, over the time until the last one did. The CPU used in that
// time by this tool, by the server (--server-pid) and by the whole machine
// is reported, so that a script can tell whether the tool or the server was
// the limit. Any failure is printed (the first few) and makes the exit
// status 1; bad arguments give 2.

#include <mosquitto.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mixed.hpp"
#include "parse_number.hpp"
#include "path.hpp"
#include "percentile.hpp"
#include "proc.hpp"

namespace {

namespace asio = boost::asio;
using namespace zarnic::typical;
using Clock = std::chrono::steady_clock;
using zarnic::mqtt_load::cpu_times;
using zarnic::mqtt_load::CpuTimes;

struct Options {
  bool path = true;
  Target target;
  int users = 50;
  int clients = 64;
  double duration_s = 10;
  double path_rate = 0;  // paths started per second in all; 0: each pair starts again at once
  int threads = 1;
  // 0 when no --server-pid was given; the parser accepts only positive values.
  int server_pid = 0;
};

constexpr const char* usage =
    "usage: typical_bench path --http-port P --mqtt-port M [--users N] [--rate PATHS_PER_S] [--duration S]\n"
    "                          [--threads T] [--timeout S] [--server-pid PID]\n"
    "       typical_bench mixed --http-port P [--clients N] [--duration S] [--threads T] [--timeout S]\n"
    "                          [--server-pid PID]\n";

using zarnic::bench::parse_number;

// Reads the mode, then name and value pairs. An unknown name, a value that does not parse or one
// out of range leaves ok false and gives nullopt, which main answers with the usage text and
// status 2. Options of the other mode are checked but otherwise have no effect, and a repeated
// option keeps its last value.
std::optional<Options> parse_options(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options options;
  const std::string_view mode = argv[1];
  if (mode != "path" && mode != "mixed") return std::nullopt;
  options.path = mode == "path";
  double timeout_s = 10;
  for (int i = 2; i < argc; ++i) {
    const std::string_view name = argv[i];
    // Every option takes a value, so a name in last place is an error.
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    bool ok = false;
    if (name == "--http-port") ok = parse_number(value, options.target.http_port) && options.target.http_port != 0;
    else if (name == "--mqtt-port") ok = parse_number(value, options.target.mqtt_port) && options.target.mqtt_port != 0;
    else if (name == "--users") ok = parse_number(value, options.users) && options.users >= 2 && options.users % 2 == 0;
    else if (name == "--rate") ok = parse_number(value, options.path_rate) && options.path_rate > 0;
    else if (name == "--clients") ok = parse_number(value, options.clients) && options.clients > 0;
    else if (name == "--duration") ok = parse_number(value, options.duration_s) && options.duration_s > 0;
    else if (name == "--threads") ok = parse_number(value, options.threads) && options.threads > 0;
    else if (name == "--timeout") ok = parse_number(value, timeout_s) && timeout_s > 0;
    else if (name == "--server-pid") ok = parse_number(value, options.server_pid) && options.server_pid > 0;
    if (!ok) return std::nullopt;
  }
  // The timeout is read in seconds and may have a fraction: 2.5 becomes 2500 ms.
  options.target.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_s * 1000));
  // Port 0 is refused above, so a 0 here means the option was not given. The MQTT port is required
  // in path mode only.
  if (options.target.http_port == 0 || (options.path && options.target.mqtt_port == 0)) return std::nullopt;
  return options;
}

// Failures from every worker: all counted, the first few printed.
class FailureLog {
 public:
  void add(std::string_view who, const std::string& message) {
    const std::lock_guard lock(mutex_);
    // Printing under the lock keeps lines from different threads in count order. The 21st failure
    // and later ones are still counted, which is what decides the exit status. The name is a view
    // without a terminating null, hence the explicit length.
    if (++count_ <= 20) std::fprintf(stderr, "typical_bench: %.*s: %s\n", static_cast<int>(who.size()), who.data(), message.c_str());
  }
  std::uint64_t count() const {
    const std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  // Mutable so that the const count() can lock it.
  mutable std::mutex mutex_;
  std::uint64_t count_ = 0;
};

// Runs the io_context on the requested threads until its work is done.
void run(asio::io_context& io, int threads) {
  std::vector<std::jthread> extra;
  // The calling thread is one of the workers, so --threads 4 starts three more.
  for (int i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run(); });
  io.run();
  // Clearing joins the extra threads. That must come before restart(), which may not be called
  // while a run() is still going on.
  extra.clear();
  // A context that ran out of work stays stopped, and a later run() would return at once. The
  // mixed mode runs the same context twice and depends on this.
  io.restart();
}

// Microseconds to milliseconds, so 2500 gives 2.5; no value, as for a percentile without samples,
// prints as 0.
double ms(std::optional<std::uint64_t> us) { return us ? static_cast<double>(*us) / 1000.0 : 0; }

// The percentages are relative to one core: 3 CPU seconds used in 2 s give 150. The clamp keeps
// others_cpu from going negative when tool and server add up to more than the machine figure. The
// per-operation costs are microseconds, so 1.5 server seconds over 3000 operations give 500, and
// they are 0 when nothing finished.
std::string cpu_fields(const CpuTimes& used, double seconds, double operations) {
  const auto cores = static_cast<double>(std::thread::hardware_concurrency());
  return fmt::format(
      "tool_cpu_s={:.3f} server_cpu_s={:.3f} machine_cpu_s={:.3f} tool_cpu={:.0f} server_cpu={:.0f} "
      "others_cpu={:.0f} cores={:.0f} server_cpu_us_per_op={:.1f} tool_cpu_us_per_op={:.1f}",
      used.self, used.server, used.machine, 100 * used.self / seconds, 100 * used.server / seconds,
      100 * std::max(0.0, used.machine - used.self - used.server) / seconds, cores,
      operations > 0 ? used.server * 1e6 / operations : 0, operations > 0 ? used.self * 1e6 / operations : 0);
}

// Spawns one coroutine per pair, runs them all to the end and reports. The coroutines refer to the
// locals of this function, which is sound because run() returns only once they have finished.
int run_paths(const Options& options) {
  asio::io_context io(options.threads);
  FailureLog failures;
  const int pairs = options.users / 2;
  std::vector<std::uint64_t> latencies_us;
  PathStats total;
  std::mutex merge;
  const CpuTimes start_cpu = cpu_times(options.server_pid);
  const Clock::time_point start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.duration_s));
  // A rate of 200 gives an interval of 5 ms; no rate gives 0, which turns pacing off.
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options.path_rate > 0 ? 1.0 / options.path_rate : 0.0));
  // Shared by all pairs, so each start time is handed out once, to whichever pair is free next.
  // With a 5 ms interval, slot 3 starts 15 ms after start.
  std::atomic<std::int64_t> next_slot{0};
  for (int pair = 0; pair < pairs; ++pair) {
    // A strand per pair keeps its coroutine and its MQTT events from running at the same time when
    // several threads serve the context, while different pairs may still run in parallel.
    auto strand = asio::make_strand(io);
    asio::co_spawn(
        strand,
        [&, strand, pair]() -> asio::awaitable<void> {
          // Collected per pair without locking and merged once at the end.
          std::vector<std::uint64_t> mine;
          PathStats mine_stats;
          asio::steady_timer pace(strand);
          while (Clock::now() < deadline) {
            if (interval.count() > 0) {
              // Paced: the pairs take turns at evenly spaced start times.
              const Clock::time_point slot = start + interval * next_slot.fetch_add(1);
              // Slots only grow, so once one lies past the deadline this pair has nothing left to
              // start.
              if (slot >= deadline) break;
              // A slot already in the past expires at once, so pairs that fell behind start their
              // next paths without a pause until they catch up.
              pace.expires_at(slot);
              co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            // Taken after the wait for the slot, so the latency covers the path alone and not the
            // pacing.
            const auto began = Clock::now();
            auto done = co_await run_path(strand, options.target, mine_stats);
            if (!done) {
              failures.add("pair " + std::to_string(pair), done.error());
              // Stops this pair only. It still reaches the merge below, so the paths it finished
              // count, and the other pairs go on.
              break;
            }
            mine.push_back(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count()));
          }
          // Pairs on different strands can end at the same moment. Nothing is awaited while the
          // lock is held.
          const std::lock_guard lock(merge);
          latencies_us.insert(latencies_us.end(), mine.begin(), mine.end());
          for (std::size_t s = 0; s < total.stage_times.size(); ++s) total.stage_times[s] += mine_stats.stage_times[s];
          total.busy_refusals += mine_stats.busy_refusals;
        },
        [&failures, pair](std::exception_ptr error) {
          // The handler is called on normal completion too, then with a null pointer.
          if (!error) return;
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            failures.add("pair " + std::to_string(pair), std::string("exception: ") + e.what());
          }
        });
  }
  // From here on no coroutine is left, so the merged results are read without the lock.
  run(io, options.threads);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const CpuTimes end_cpu = cpu_times(options.server_pid);
  const CpuTimes used = end_cpu - start_cpu;

  const auto paths = static_cast<double>(latencies_us.size());
  const double p50 = ms(zarnic::mqtt_load::percentile(latencies_us, 50));
  const double p99 = ms(zarnic::mqtt_load::percentile(latencies_us, 99));
  // A path has two users, so 400 paths in 10 s are 40 paths/s and 80 users/s.
  std::printf("paths %zu in %.2f s with %d users in flight: %.1f paths/s (%.1f users/s), path p50 %.1f ms, p99 %.1f ms\n",
              latencies_us.size(), seconds, options.users, paths / seconds, 2 * paths / seconds, p50, p99);
  std::string stage_fields;
  std::printf("  MQTT connects refused as busy and retried: %llu\n", static_cast<unsigned long long>(total.busy_refusals));
  for (std::size_t s = 0; s < total.stage_times.size(); ++s) {
    const double mean_ms =
        paths > 0 ? std::chrono::duration<double, std::milli>(total.stage_times[s]).count() / paths : 0;
    std::printf("  %-14s %8.2f ms per path\n", std::string(stage_name(static_cast<Stage>(s))).c_str(), mean_ms);
    std::string key(stage_name(static_cast<Stage>(s)));
    // Fields on the result line are split at spaces, so "mqtt connect" becomes
    // stage_mqtt_connect_ms.
    std::replace(key.begin(), key.end(), ' ', '_');
    stage_fields += fmt::format(" stage_{}_ms={:.2f}", key, mean_ms);
  }
  std::printf("result paths=%zu seconds=%.3f paths_per_s=%.1f p50_ms=%.1f p99_ms=%.1f failures=%llu busy_refusals=%llu "
              "%s%s\n",
              latencies_us.size(), seconds, paths / seconds, p50, p99, static_cast<unsigned long long>(failures.count()),
              static_cast<unsigned long long>(total.busy_refusals), cpu_fields(used, seconds, paths).c_str(),
              stage_fields.c_str());
  // A run in which no path finished counts as failed even without a logged error.
  return failures.count() == 0 && paths > 0 ? 0 : 1;
}

// Takes the same clients through two phases, setting up and then the timed cycles, each run to
// completion before the next begins.
int run_mixed(const Options& options) {
  asio::io_context io(options.threads);
  FailureLog failures;
  std::vector<std::unique_ptr<MixedClient>> clients;
  // Entry i serves client i in both phases.
  std::vector<asio::any_io_executor> strands;
  for (int i = 0; i < options.clients; ++i) {
    strands.push_back(asio::make_strand(io));
    clients.push_back(std::make_unique<MixedClient>(strands.back(), options.target));
  }
  // Spawns one coroutine per client; a failure or escaped exception is logged.
  const auto spawn_all = [&](auto task) {
    for (int i = 0; i < options.clients; ++i) {
      const std::string who = "client " + std::to_string(i);
      asio::co_spawn(
          strands[static_cast<std::size_t>(i)],
          [&failures, &client = *clients[static_cast<std::size_t>(i)], task, who]() -> asio::awaitable<void> {
            // The closure owns copies of task and who, because the coroutine first runs after the
            // spawning loop has moved on. The client is held by reference and lives in the vector
            // until this function returns.
            if (auto done = co_await task(client); !done) failures.add(who, done.error());
          },
          [&failures, who](std::exception_ptr error) {
            if (!error) return;
            try {
              std::rethrow_exception(error);
            } catch (const std::exception& e) {
              failures.add(who, std::string("exception: ") + e.what());
            }
          });
    }
    // Blocks until every client is done, so each spawn_all call is a complete phase.
    run(io, options.threads);
  };

  spawn_all([](MixedClient& client) { return client.set_up(); });
  // One client failing to set up ends the run, as the load would no longer be the one asked for.
  // It also means that failures reported later come from the timed phase.
  if (failures.count() != 0) {
    std::fprintf(stderr, "typical_bench: setting up the mixed load failed\n");
    return 1;
  }
  // Sampled after the set-up so that its CPU use and time stay out of the figures.
  const CpuTimes start_cpu = cpu_times(options.server_pid);
  const Clock::time_point start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.duration_s));
  spawn_all([deadline](MixedClient& client) { return client.run_until(deadline); });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const CpuTimes end_cpu = cpu_times(options.server_pid);
  const CpuTimes used = end_cpu - start_cpu;

  RequestLatencies all;
  std::size_t requests = 0;
  for (auto& client : clients) {
    for (std::size_t k = 0; k < all.size(); ++k) {
      // Index k is the same request kind for each client, so the samples are joined kind by kind
      // and the percentiles cover all clients together.
      all[k].insert(all[k].end(), client->latencies()[k].begin(), client->latencies()[k].end());
      requests += client->latencies()[k].size();
    }
  }
  std::printf("requests %zu in %.2f s with %d clients: %.1f requests/s\n", requests, seconds, options.clients,
              static_cast<double>(requests) / seconds);
  std::string kind_fields;
  for (std::size_t k = 0; k < all.size(); ++k) {
    const std::size_t count = all[k].size();
    // A kind that was never requested shows a count of 0 and percentiles of 0.
    const double p50 = ms(zarnic::mqtt_load::percentile(all[k], 50));
    const double p99 = ms(zarnic::mqtt_load::percentile(all[k], 99));
    std::printf("  %-20s %8zu requests, p50 %.2f ms, p99 %.2f ms\n", std::string(request_name(static_cast<Request>(k))).c_str(),
                count, p50, p99);
    std::string key(request_name(static_cast<Request>(k)));
    std::replace(key.begin(), key.end(), ' ', '_');
    kind_fields += fmt::format(" {}_count={} {}_p50_ms={:.2f} {}_p99_ms={:.2f}", key, count, key, p50, key, p99);
  }
  std::printf("result requests=%zu seconds=%.3f requests_per_s=%.1f failures=%llu %s%s\n", requests, seconds,
              static_cast<double>(requests) / seconds, static_cast<unsigned long long>(failures.count()),
              cpu_fields(used, seconds, static_cast<double>(requests)).c_str(), kind_fields.c_str());
  // As with paths, a run without a finished request is a failure.
  return failures.count() == 0 && requests > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fputs(usage, stderr);
    return 2;
  }
  // Writing to a connection the server has closed then returns an error, which can be reported,
  // where the signal would end the process.
  signal(SIGPIPE, SIG_IGN);
  // Done before any connection is opened: in path mode each user holds an API and an MQTT
  // connection, so 50 users need about 100 sockets.
  zarnic::mqtt_load::raise_open_file_limit();
  // The library has to be initialised before the first client is created and cleaned up after the
  // last is gone; both modes destroy theirs before returning here.
  mosquitto_lib_init();
  // Starts as failure, so an exception caught below leads to exit status 1 and still reaches the
  // cleanup.
  int status = 1;
  try {
    status = options->path ? run_paths(*options) : run_mixed(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "typical_bench: %s\n", e.what());
  }
  mosquitto_lib_cleanup();
  return status;
}
