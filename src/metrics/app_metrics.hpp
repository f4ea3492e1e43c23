#pragma once
// The application's own counters: HTTP requests by route and status, logins,
// registrations, kicks, the server's notices, the database pool. One set per
// process (app()), which the handlers add to and /metrics reads.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/histogram.hpp"

namespace zarnic::metrics {

enum class LoginResult : std::uint8_t { ok, bad_signature, no_challenge, suspended, other };
inline constexpr std::array<std::string_view, 5> login_result_names{"ok", "bad_signature", "no_challenge", "suspended",
                                                                    "other"};

enum class RegistrationResult : std::uint8_t { ok, refused, invalid, other };
inline constexpr std::array<std::string_view, 4> registration_result_names{"ok", "refused", "invalid", "other"};

enum class NoticeResult : std::uint8_t { delivered, failed };
inline constexpr std::array<std::string_view, 2> notice_result_names{"delivered", "failed"};

// The route label of a request no route matched.
inline constexpr std::string_view unmatched_route = "unmatched";

// Requests and their durations by route pattern and status. The route set is
// the router's patterns, so the table stays small. A request takes the lock
// for a lookup and a few additions: next to the request's own parsing and
// database work it does not show.
class HttpMetrics {
 public:
  // Counts one answered request. Thread-safe.
  void observe(std::string_view route, unsigned status, double seconds);

  struct Requests {
    std::string route;
    unsigned status;
    std::uint64_t count;
  };
  struct Durations {
    std::string route;
    HistogramFigures figures;
  };
  // The counts and histograms so far, ordered by route (then status).
  std::vector<Requests> requests() const;
  std::vector<Durations> durations() const;

 private:
  struct Route {
    std::map<unsigned, std::uint64_t> statuses;
    std::array<std::uint64_t, duration_buckets.size() + 1> counts{};
    double sum = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Route, std::less<>> routes_;
};

struct AppMetrics {
  HttpMetrics http;
  std::array<std::atomic<std::uint64_t>, login_result_names.size()> logins{};
  std::array<std::atomic<std::uint64_t>, registration_result_names.size()> registrations{};
  std::array<std::atomic<std::uint64_t>, notice_result_names.size()> system_notices{};
  std::atomic<std::uint64_t> kicks{0};
  Histogram db_pool_wait;
  std::atomic<std::uint64_t> db_errors{0};

  void login(LoginResult result) { bump(logins[static_cast<std::size_t>(result)]); }
  void registration(RegistrationResult result) { bump(registrations[static_cast<std::size_t>(result)]); }
  void system_notice(NoticeResult result) { bump(system_notices[static_cast<std::size_t>(result)]); }
  void kick() { bump(kicks); }
  void db_error() { bump(db_errors); }

 private:
  static void bump(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
};

// The process's one set. Thread-safe.
AppMetrics& app();

}  // namespace zarnic::metrics
