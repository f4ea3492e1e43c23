#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "metrics/app_metrics.hpp"
#include "metrics/exposition.hpp"
#include "metrics/histogram.hpp"
#include "metrics/process.hpp"

namespace zarnic::metrics {
namespace {

TEST(Exposition, FamiliesCarryHelpAndTypeAndEscapeWhatTheFormatAsks) {
  Exposition out;
  out.family("demo_requests_total", Type::counter, "Requests \\ with a\nline break and \"quotes\".");
  out.sample({{"route", "/a/:id"}, {"status", "200"}}, 3);
  out.sample({{"path", "back\\slash \"quoted\"\nnext"}}, 0.25);
  out.family("demo_up", Type::gauge, "Up.");
  out.sample({}, 1);
  EXPECT_EQ(out.text(),
            "# HELP demo_requests_total Requests \\\\ with a\\nline break and \"quotes\".\n"
            "# TYPE demo_requests_total counter\n"
            "demo_requests_total{route=\"/a/:id\",status=\"200\"} 3\n"
            "demo_requests_total{path=\"back\\\\slash \\\"quoted\\\"\\nnext\"} 0.25\n"
            "# HELP demo_up Up.\n"
            "# TYPE demo_up gauge\n"
            "demo_up 1\n");
}

TEST(Exposition, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  const double bounds[] = {0.1, 1};
  Exposition out;
  out.family("demo_seconds", Type::histogram, "Durations.");
  out.histogram({{"route", "/x"}}, HistogramFigures{bounds, {2, 0, 3}, 7.5});
  out.histogram({}, HistogramFigures{bounds, {0, 0, 0}, 0});
  EXPECT_EQ(out.text(),
            "# HELP demo_seconds Durations.\n"
            "# TYPE demo_seconds histogram\n"
            "demo_seconds_bucket{route=\"/x\",le=\"0.1\"} 2\n"
            "demo_seconds_bucket{route=\"/x\",le=\"1\"} 2\n"
            "demo_seconds_bucket{route=\"/x\",le=\"+Inf\"} 5\n"
            "demo_seconds_sum{route=\"/x\"} 7.5\n"
            "demo_seconds_count{route=\"/x\"} 5\n"
            "demo_seconds_bucket{le=\"0.1\"} 0\n"
            "demo_seconds_bucket{le=\"1\"} 0\n"
            "demo_seconds_bucket{le=\"+Inf\"} 0\n"
            "demo_seconds_sum 0\n"
            "demo_seconds_count 0\n");
}

TEST(Exposition, ValuesReadBackExactly) {
  const std::pair<double, std::string_view> cases[] = {
      {0, "0"},
      {42, "42"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {0.0005, "0.0005"},
      {1.5e-9, "1.5e-09"},
      {-3, "-3"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_value(value), text) << value;
}

TEST(Histogram, BoundsAreInclusiveAndLargeValuesLandInInf) {
  Histogram histogram;
  histogram.observe(0);
  histogram.observe(duration_buckets[0]);      // on the first bound: still the first bucket
  histogram.observe(duration_buckets[0] * 1.01);
  histogram.observe(1e6);
  const HistogramFigures figures = histogram.figures();
  ASSERT_EQ(figures.counts.size(), duration_buckets.size() + 1);
  EXPECT_EQ(figures.counts[0], 2u);
  EXPECT_EQ(figures.counts[1], 1u);
  EXPECT_EQ(figures.counts.back(), 1u);
  EXPECT_DOUBLE_EQ(figures.sum, duration_buckets[0] * 2.01 + 1e6);
}

TEST(HttpMetrics, CountsByRouteAndStatusWithAHistogramPerRoute) {
  HttpMetrics http;
  http.observe("/exchange/:exchange_id", 200, 0.002);
  http.observe("/exchange/:exchange_id", 404, 0.001);
  http.observe("/exchange/:exchange_id", 200, 0.003);
  http.observe(unmatched_route, 404, 0.0001);

  const auto requests = http.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].route, "/exchange/:exchange_id");
  EXPECT_EQ(requests[0].status, 200u);
  EXPECT_EQ(requests[0].count, 2u);
  EXPECT_EQ(requests[1].status, 404u);
  EXPECT_EQ(requests[1].count, 1u);
  EXPECT_EQ(requests[2].route, unmatched_route);

  const auto durations = http.durations();
  ASSERT_EQ(durations.size(), 2u);
  std::uint64_t observed = 0;
  for (const std::uint64_t count : durations[0].figures.counts) observed += count;
  EXPECT_EQ(observed, 3u);
  EXPECT_NEAR(durations[0].figures.sum, 0.006, 1e-12);
}

TEST(ProcessFigures, StatLineIsReadAfterTheLastParenthesis) {
  // Fields 3..24 of /proc/<pid>/stat: utime 14 = 250, stime 15 = 50,
  // starttime 22 = 12345, rss 24 = 1000.
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 250 50 0 0 20 0 8 0 12345 999999 1000 18446744073709551615 1 2\n";
  for (const std::string comm : {"(zarnic)", "(a) b (c))", "()"}) {
    const auto fields = parse_stat("4242 " + comm + tail);
    ASSERT_TRUE(fields) << comm;
    EXPECT_EQ(fields->utime_ticks, 250u) << comm;
    EXPECT_EQ(fields->stime_ticks, 50u) << comm;
    EXPECT_EQ(fields->start_ticks, 12345u) << comm;
    EXPECT_EQ(fields->rss_pages, 1000u) << comm;
  }
  EXPECT_FALSE(parse_stat("4242 (zarnic) S 1 2 3"));
  EXPECT_FALSE(parse_stat("no parenthesis at all"));
  EXPECT_FALSE(parse_stat("1 (x) S 1 2 3 4 5 6 7 8 9 10 lots 50 0 0 20 0 8 0 1 2 3"));
}

TEST(ProcessFigures, BootTimeComesFromTheBtimeLine) {
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000u);
  EXPECT_EQ(parse_boot_time("btime 12\n"), 12u);
  EXPECT_FALSE(parse_boot_time("cpu 1\nxbtime 5\n"));
  EXPECT_FALSE(parse_boot_time("cpu 1\n"));
}

TEST(ProcessFigures, ThisProcessHasPlausibleFigures) {
  const ProcessFigures process = read_process();
  EXPECT_GT(process.resident_memory_bytes, 0);
  EXPECT_GE(process.open_fds, 3);  // standard input, output and error
  EXPECT_GE(process.max_fds, process.open_fds);
  EXPECT_GT(process.start_time_seconds, 1e9);
}

}  // namespace
}  // namespace zarnic::metrics
