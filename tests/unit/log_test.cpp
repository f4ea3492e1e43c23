#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "log/filter.hpp"
#include "log/format.hpp"
#include "log/log.hpp"

namespace {

using namespace std::chrono;
using zarnic::log::Filter;
using zarnic::log::Level;

struct EnabledCase {
  const char* filter;
  const char* target;
  Level level;
  bool enabled;
};

void PrintTo(const EnabledCase& c, std::ostream* os) {
  *os << '"' << c.filter << "\" " << c.target << " level " << static_cast<int>(c.level);
}

class FilterMatching : public testing::TestWithParam<EnabledCase> {};

TEST_P(FilterMatching, DecidesPerTargetAndLevel) {
  const auto& c = GetParam();
  const auto parsed = Filter::parse(c.filter);
  EXPECT_TRUE(parsed.warnings.empty());
  EXPECT_EQ(parsed.filter.enabled(c.level, c.target), c.enabled)
      << "filter \"" << c.filter << "\", target " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterMatching,
    testing::Values(
        // Unset or empty: ERROR only.
        EnabledCase{"", "zarnic", Level::error, true},
        EnabledCase{"", "zarnic", Level::warn, false},
        EnabledCase{" , ,", "zarnic", Level::warn, false},
        // Bare levels, any case; a later one replaces an earlier one.
        EnabledCase{"info", "zarnic", Level::info, true},
        EnabledCase{"info", "zarnic", Level::debug, false},
        EnabledCase{"TRACE", "zarnic::broker", Level::trace, true},
        EnabledCase{"trace,warn", "zarnic", Level::info, false},
        EnabledCase{"off", "zarnic", Level::error, false},
        EnabledCase{"info,,", "zarnic", Level::info, true},
        // A target covers its sub-targets, not names that merely share a prefix.
        EnabledCase{"zarnic=debug", "zarnic", Level::debug, true},
        EnabledCase{"zarnic=debug", "zarnic::broker::auth_hook", Level::debug, true},
        EnabledCase{"zarnic=debug", "zarnicx", Level::debug, false},
        EnabledCase{"zarnic=debug", "zarnicx", Level::error, true},
        EnabledCase{"zarnic::broker=debug", "zarnic", Level::debug, false},
        // The most specific target wins, whatever the order.
        EnabledCase{"zarnic=trace,zarnic::broker=info", "zarnic::broker", Level::debug, false},
        EnabledCase{"zarnic::broker=info,zarnic=trace", "zarnic::broker", Level::debug, false},
        EnabledCase{"zarnic::broker=info,zarnic=trace", "zarnic::api", Level::debug, true},
        EnabledCase{"zarnic=off,zarnic::broker=info", "zarnic::broker::auth_hook", Level::info, true},
        EnabledCase{"zarnic=off,zarnic::broker=info", "zarnic::brokerx", Level::error, false},
        // A target directive overrides the bare default for its targets only.
        EnabledCase{"warn,zarnic::broker=trace", "zarnic", Level::info, false},
        EnabledCase{"warn,zarnic::broker=trace", "zarnic", Level::warn, true},
        EnabledCase{"trace,zarnic=error", "zarnic", Level::warn, false},
        // A later directive for the same target replaces an earlier one.
        EnabledCase{"zarnic=trace,zarnic=warn", "zarnic", Level::info, false},
        // Whitespace around directives and around "=".
        EnabledCase{" zarnic = debug , info ", "zarnic", Level::debug, true},
        EnabledCase{" zarnic = debug , info ", "other", Level::debug, false},
        // Events are never raised at `off`.
        EnabledCase{"trace", "zarnic", Level::off, false}));

struct WarningCase {
  const char* filter;
  const char* directive;  // as named in the warning
  const char* reason;     // a fragment of the reason
};

void PrintTo(const WarningCase& c, std::ostream* os) { *os << '"' << c.filter << '"'; }

class FilterWarnings : public testing::TestWithParam<WarningCase> {};

TEST_P(FilterWarnings, SkipsMalformedDirectiveWithOneWarning) {
  const auto& c = GetParam();
  const auto parsed = Filter::parse(c.filter);
  ASSERT_EQ(parsed.warnings.size(), 1u) << c.filter;
  const auto& warning = parsed.warnings.front();
  EXPECT_TRUE(warning.starts_with(fmt::format("ignoring `{}`: ", c.directive))) << warning;
  EXPECT_NE(warning.find(c.reason), std::string::npos) << warning;
  EXPECT_EQ(warning.find('\n'), std::string::npos) << warning;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterWarnings,
    testing::Values(WarningCase{"zarnic=loud", "zarnic=loud", "invalid level name \"loud\""},
                    WarningCase{"info, =info", "=info", "empty target"},
                    WarningCase{"zarnic=", "zarnic=", "missing level"},
                    WarningCase{"verbose", "verbose", "\"verbose\" is not a level name"},
                    WarningCase{"zarnic=info=debug", "zarnic=info=debug", "invalid level name"},
                    WarningCase{"zar-nic=info", "zar-nic=info", "invalid target"},
                    WarningCase{"zarnic:broker=info", "zarnic:broker=info", "invalid target"},
                    WarningCase{"zarnic:::broker=info", "zarnic:::broker=info", "invalid target"},
                    WarningCase{"::zarnic=info", "::zarnic=info", "invalid target"},
                    WarningCase{"zarnic::=info", "zarnic::=info", "invalid target"},
                    WarningCase{"zarnic broker=info", "zarnic broker=info", "invalid target"}));

TEST(Filter, WarnsExactlyAndKeepsTheValidDirectives) {
  const auto parsed = Filter::parse("debug, zarnic=loud ,zarnic::api=trace");
  EXPECT_EQ(parsed.warnings,
            std::vector<std::string>{"ignoring `zarnic=loud`: invalid level name \"loud\""});
  EXPECT_TRUE(parsed.filter.enabled(Level::debug, "zarnic"));
  EXPECT_FALSE(parsed.filter.enabled(Level::trace, "zarnic"));
  EXPECT_TRUE(parsed.filter.enabled(Level::trace, "zarnic::api"));
}

TEST(Filter, OnlyInvalidDirectivesLeaveErrorOnly) {
  const auto parsed = Filter::parse("loud,zarnic=chatty");
  EXPECT_EQ(parsed.warnings.size(), 2u);
  EXPECT_TRUE(parsed.filter.enabled(Level::error, "zarnic"));
  EXPECT_FALSE(parsed.filter.enabled(Level::warn, "zarnic"));
  EXPECT_EQ(parsed.filter.max_level(), Level::error);
}

TEST(Filter, MaxLevelIsTheMostVerboseReachable) {
  EXPECT_EQ(Filter::parse("").filter.max_level(), Level::error);
  EXPECT_EQ(Filter::parse("off").filter.max_level(), Level::off);
  EXPECT_EQ(Filter::parse("warn,zarnic::broker=trace").filter.max_level(), Level::trace);
  EXPECT_EQ(Filter::parse("debug,zarnic=off").filter.max_level(), Level::debug);
}

// 2026-01-02T03:04:05 UTC plus `micros`.
system_clock::time_point at(microseconds micros) {
  return sys_days{year{2026} / January / 2} + hours{3} + minutes{4} + seconds{5} + micros;
}

std::string strip_ansi(const std::string& text) {
  static const std::regex codes("\x1b\\[[0-9;]*m");
  return std::regex_replace(text, codes, "");
}

TEST(FormatLine, PlainLineForEachLevel) {
  const std::map<Level, std::string> expected{
      {Level::error, "2026-01-02T03:04:05.123456Z ERROR zarnic: message\n"},
      {Level::warn, "2026-01-02T03:04:05.123456Z  WARN zarnic: message\n"},
      {Level::info, "2026-01-02T03:04:05.123456Z  INFO zarnic: message\n"},
      {Level::debug, "2026-01-02T03:04:05.123456Z DEBUG zarnic: message\n"},
      {Level::trace, "2026-01-02T03:04:05.123456Z TRACE zarnic: message\n"},
  };
  for (const auto& [level, line] : expected) {
    const auto time = at(microseconds{123456});
    EXPECT_EQ(zarnic::log::format_line(time, level, "zarnic", "message", false), line);
    // Colour only adds escape codes around the same text.
    const auto colored = zarnic::log::format_line(time, level, "zarnic", "message", true);
    EXPECT_NE(colored, line);
    EXPECT_EQ(strip_ansi(colored), line);
  }
}

TEST(FormatLine, TimestampIsPaddedAndTruncatedToMicroseconds) {
  const auto line = [](system_clock::time_point time) {
    return zarnic::log::format_line(time, Level::info, "zarnic::broker", "m", false);
  };
  EXPECT_EQ(line(at(microseconds{42})), "2026-01-02T03:04:05.000042Z  INFO zarnic::broker: m\n");
  EXPECT_EQ(line(at(microseconds{0}) + nanoseconds{999}),
            "2026-01-02T03:04:05.000000Z  INFO zarnic::broker: m\n");
  EXPECT_EQ(line(sys_days{year{2024} / December / 31} + hours{23} + minutes{59} + seconds{59} +
                 microseconds{999999}),
            "2024-12-31T23:59:59.999999Z  INFO zarnic::broker: m\n");
}

TEST(FormatLine, ColouredLine) {
  EXPECT_EQ(zarnic::log::format_line(at(microseconds{7}), Level::warn, "zarnic", "slow", true),
            "\x1b[2m2026-01-02T03:04:05.000007Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[2mzarnic:\x1b[0m slow\n");
}

TEST(FormatLine, ControlCharactersInTheMessageCannotBreakTheLine) {
  const auto line = zarnic::log::format_line(at(microseconds{0}), Level::info, "zarnic",
                                             "a\nb\r\x1b[31mc\td\x7f\xc3\xa9", false);
  EXPECT_EQ(line, "2026-01-02T03:04:05.000000Z  INFO zarnic: a\\nb\\r\\x1b[31mc\td\\x7f\xc3\xa9\n");
}

// Points a file descriptor at a temporary file until `finish` restores it.
class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd), saved_(::dup(fd)), file_(std::tmpfile()) {
    std::fflush(nullptr);
    ::dup2(::fileno(file_), fd_);
  }
  ~CapturedFd() { finish(); }

  // Restores the descriptor and returns what was written to it.
  std::string finish() {
    if (saved_ < 0) return text_;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
    std::rewind(file_);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text_.append(buffer, n);
    std::fclose(file_);
    return text_;
  }

 private:
  int fd_;
  int saved_;
  std::FILE* file_;
  std::string text_;
};

void set_env(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

struct InitCase {
  const char* zarnic_log;  // nullptr: unset
  const char* no_color;    // nullptr: unset
  bool info_written;
  bool colored;
  const char* stderr_text;
};

void PrintTo(const InitCase& c, std::ostream* os) {
  *os << "ZARNIC_LOG=" << (c.zarnic_log ? c.zarnic_log : "(unset)")
      << " NO_COLOR=" << (c.no_color ? c.no_color : "(unset)");
}

class Init : public testing::TestWithParam<InitCase> {};

TEST_P(Init, ReadsFilterAndColourFromTheEnvironment) {
  const auto& c = GetParam();
  set_env("ZARNIC_LOG", c.zarnic_log);
  set_env("NO_COLOR", c.no_color);
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  zarnic::log::init();
  zarnic::log::info("zarnic", "HTTP API listening on {}", "127.0.0.1:8080");
  zarnic::log::debug("zarnic", "not shown");
  zarnic::log::error("zarnic::broker", "broker error: {}", "gone");
  const auto written = out.finish();
  const auto warnings = err.finish();
  ::unsetenv("ZARNIC_LOG");
  ::unsetenv("NO_COLOR");

  EXPECT_EQ(warnings, c.stderr_text);
  EXPECT_EQ(written.find("\x1b[") != std::string::npos, c.colored) << written;
  std::string pattern = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
  std::string expected;
  if (c.info_written) {
    expected += pattern + R"(  INFO zarnic: HTTP API listening on 127\.0\.0\.1:8080\n)";
  }
  expected += pattern + R"( ERROR zarnic::broker: broker error: gone\n)";
  EXPECT_TRUE(std::regex_match(strip_ansi(written), std::regex(expected))) << written;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Init,
    testing::Values(InitCase{nullptr, "1", false, false, ""},
                    InitCase{"", "1", false, false, ""},
                    InitCase{"info", "1", true, false, ""},
                    InitCase{"info", "", true, true, ""},
                    InitCase{"info", nullptr, true, true, ""},
                    InitCase{"zarnic=loud", "1", false, false,
                             "ignoring `zarnic=loud`: invalid level name \"loud\"\n"}));

// Counts how often it is formatted.
struct Counted {
  int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    return fmt::formatter<int>::format(++*c.formatted, ctx);
  }
};

namespace {

TEST(Logger, FormatsOnlyEnabledEvents) {
  std::FILE* file = std::tmpfile();
  zarnic::log::install(Filter::parse("warn,zarnic::api=debug").filter, false, ::fileno(file));
  int formatted = 0;
  zarnic::log::info("zarnic", "{}", Counted{&formatted});
  zarnic::log::trace("zarnic::api", "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  zarnic::log::debug("zarnic::api::auth", "{}", Counted{&formatted});
  zarnic::log::warn("zarnic", "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 2);
  EXPECT_TRUE(zarnic::log::enabled(Level::debug, "zarnic::api"));
  EXPECT_FALSE(zarnic::log::enabled(Level::debug, "zarnic"));
  std::fclose(file);
}

TEST(Logger, ConcurrentEventsAreWrittenAsWholeLines) {
  constexpr int threads = 8;
  constexpr int per_thread = 500;
  // A pipe, because the kernel keeps only writes of up to PIPE_BUF bytes
  // whole there; longer lines stay whole only if the logger serialises them.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::string text;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
  });
  zarnic::log::install(Filter::parse("trace").filter, false, ends[1]);

  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        const std::string payload(static_cast<std::size_t>((i % 7) * 1500), 'a' + t);
        zarnic::log::write(Level::info, "zarnic::test", fmt::format("{} {} {}", t, i, payload));
      }
    });
  }
  for (auto& w : workers) w.join();
  zarnic::log::install(Filter::parse("off").filter, false, -1);
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);

  const std::regex header(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO zarnic::test: )");
  constexpr auto header_size =
      std::string_view("2026-01-02T03:04:05.123456Z  INFO zarnic::test: ").size();
  std::vector<int> next(threads, 0);
  std::size_t start = 0;
  int lines = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    ASSERT_GT(line.size(), header_size);
    ASSERT_TRUE(std::regex_match(std::string(line.substr(0, header_size)), header))
        << line.substr(0, 120);
    // The message is "<thread> <index> <payload>".
    std::istringstream fields{std::string(line.substr(header_size))};
    int t = -1;
    int i = -1;
    std::string payload;
    fields >> t >> i >> payload;
    ASSERT_TRUE(t >= 0 && t < threads) << line.substr(0, 120);
    EXPECT_EQ(i, next[t]) << "thread " << t << " lost or reordered a line";
    next[t] = i + 1;
    EXPECT_EQ(payload, std::string(static_cast<std::size_t>((i % 7) * 1500), 'a' + t));
    ++lines;
  }
  EXPECT_EQ(lines, threads * per_thread);
}

}  // namespace
