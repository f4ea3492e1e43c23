// The load tool's own logic: the command line, the credentials file, the
// delivery bookkeeping that decides whether a run lost messages, the
// latency scenario's send schedule, latency percentiles and /proc parsing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "credentials.hpp"
#include "options.hpp"
#include "pacer.hpp"
#include "percentile.hpp"
#include "proc.hpp"
#include "sequence.hpp"
#include "stamp.hpp"

namespace zarnic::mqtt_load {
namespace {

std::expected<Options, std::string> parse(std::vector<std::string_view> args) { return parse_options(args); }

TEST(Options, FillsScenarioDefaultsAndReadsBothValueForms) {
  struct Case {
    std::vector<std::string_view> args;
    Scenario scenario;
    std::size_t clients;
    std::size_t window;
  };
  const std::vector<Case> cases{
      {{"pairs", "--port", "1883"}, Scenario::pairs, 32, 32},
      {{"fan-in", "--port=1883"}, Scenario::fan_in, 32, 16},
      {{"fan-out", "--port", "1883"}, Scenario::fan_out, 64, 64},
      {{"latency", "--port", "1883"}, Scenario::latency, 4, 32},
      {{"fan-in", "--port", "1883", "--clients=3", "--window", "5"}, Scenario::fan_in, 3, 5},
      {{"connect", "--port", "1883"}, Scenario::connect, 32, 32},
  };
  for (const auto& c : cases) {
    const auto options = parse(c.args);
    ASSERT_TRUE(options) << c.args[0] << ": " << options.error();
    EXPECT_EQ(options->scenario, c.scenario);
    EXPECT_EQ(options->port, 1883);
    EXPECT_EQ(options->clients, c.clients) << c.args[0];
    EXPECT_EQ(options->window, c.window) << c.args[0];
  }

  const auto full = parse({"idle", "--port", "9", "--mqtt", "5", "--qos", "1", "--payload", "1024", "--connections",
                           "19000", "--broker-pid", "42", "--duration", "0.5", "--threads", "2"});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->protocol, 5);
  EXPECT_EQ(full->qos, 1);
  EXPECT_EQ(full->payload, 1024u);
  EXPECT_EQ(full->connections, 19000u);
  EXPECT_EQ(full->broker_pid, 42);
  EXPECT_DOUBLE_EQ(full->duration_s, 0.5);
  EXPECT_EQ(full->threads, 2u);
}

TEST(Options, RejectsWhatWouldMakeARunMeaningless) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view names;  // part of the error
  };
  const std::vector<Case> cases{
      {{}, "missing scenario"},
      {{"storm", "--port", "1"}, "storm"},
      {{"pairs"}, "--port"},
      {{"pairs", "--port", "0"}, "--port"},
      {{"pairs", "--port", "70000"}, "--port"},
      {{"pairs", "--port", "1", "--qos", "2"}, "--qos"},
      {{"pairs", "--port", "1", "--mqtt", "3.1"}, "--mqtt"},
      {{"pairs", "--port", "1", "--payload", "19"}, "--payload"},  // no room for the stamp
      {{"pairs", "--port", "1", "--duration", "0"}, "--duration"},
      {{"pairs", "--port", "1", "--rate", "-5"}, "--rate"},
      {{"pairs", "--port", "1", "--clients", "12x"}, "--clients"},
      {{"pairs", "--port", "1", "--window"}, "--window"},
      {{"pairs", "--port", "1", "--host", "10.0.0.1"}, "--host"},
      {{"pairs", "--port", "1", "stray"}, "stray"},
      {{"idle", "--port", "1"}, "--broker-pid"},
      {{"idle", "--port", "1", "--broker-pid", "2", "--credentials", "c.txt"}, "--credentials"},
      {{"pairs", "--port", "1", "--topic-prefix="}, "--topic-prefix"},
      {{"pairs", "--port", "1", "--samples", "s.txt"}, "--samples"},  // latency only
  };
  for (const auto& c : cases) {
    const auto options = parse(c.args);
    ASSERT_FALSE(options) << (c.args.empty() ? "(none)" : c.args.back());
    EXPECT_NE(options.error().find(c.names), std::string::npos) << options.error();
  }
}

TEST(Options, KeepsCredentialsTopicPrefixAndConnectPace) {
  const auto options = parse({"pairs", "--port", "1", "--credentials", "devices.txt", "--topic-prefix", "bench/"});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->credentials_path, "devices.txt");
  EXPECT_EQ(options->topic_prefix, "bench/");
  EXPECT_TRUE(options->credentials.empty());  // the caller reads the file
  EXPECT_EQ(options->connect_rate, 0);        // closed loop unless paced

  const auto paced = parse({"connect", "--port", "1", "--rate", "500"});
  ASSERT_TRUE(paced) << paced.error();
  EXPECT_EQ(paced->connect_rate, 500);
}

TEST(Credentials, ReadsOnePairPerLineAndNamesTheBadLine) {
  const auto read = parse_credentials(
      "# devices of the run\n"
      "dev-1 eyJ.a.b\n"
      "\n"
      "  dev-2\teyJ.c.d  \r\n"
      "dev-3 eyJ.e.f");  // no newline at the end
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].client_id, "dev-1");
  EXPECT_EQ((*read)[0].password, "eyJ.a.b");
  EXPECT_EQ((*read)[1].client_id, "dev-2");
  EXPECT_EQ((*read)[1].password, "eyJ.c.d");
  EXPECT_EQ((*read)[2].password, "eyJ.e.f");

  for (const std::string_view bad : {"dev-1 token\ndev-2\n", "dev-1 token\ndev-2 token extra\n"}) {
    const auto refused = parse_credentials(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().find("line 2"), std::string::npos) << refused.error();
  }
  EXPECT_FALSE(read_credentials("no-such-folder/credentials.txt"));
}

TEST(Stamp, SurvivesThePayloadAndNeedsRoomForItself) {
  std::vector<std::byte> payload(64, std::byte{0xee});
  const Stamp sent{7, 0x0102030405060708u, 987654321012345u};
  write_stamp(payload, sent);
  const auto read = read_stamp(payload);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->publisher, sent.publisher);
  EXPECT_EQ(read->sequence, sent.sequence);
  EXPECT_EQ(read->sent_ns, sent.sent_ns);
  EXPECT_EQ(payload[stamp_size], std::byte{0xee});  // the filler after it is untouched

  EXPECT_FALSE(read_stamp(std::span<const std::byte>(payload).first(stamp_size - 1)));
}

TEST(SequenceTracker, TellsCompleteFromLostDuplicatedAndReordered) {
  struct Case {
    std::string_view name;
    std::vector<std::uint64_t> arrivals;
    std::uint64_t published;
    bool complete;
    std::uint64_t missing;
    std::uint64_t out_of_order;
  };
  const std::vector<Case> cases{
      {"all in order", {0, 1, 2, 3}, 4, true, 0, 0},
      {"nothing sent", {}, 0, true, 0, 0},
      {"gap in the middle", {0, 1, 3}, 4, false, 1, 0},
      {"tail never came", {0, 1}, 4, false, 0, 0},
      {"duplicate", {0, 1, 1, 2}, 3, false, 0, 1},
      {"late after a gap", {0, 2, 1}, 3, false, 1, 1},
      {"more than published", {0, 1, 2}, 2, false, 0, 0},
  };
  for (const auto& c : cases) {
    SequenceTracker tracker;
    for (const auto sequence : c.arrivals) tracker.record(sequence);
    EXPECT_EQ(tracker.complete(c.published), c.complete) << c.name;
    EXPECT_EQ(tracker.missing(), c.missing) << c.name;
    EXPECT_EQ(tracker.out_of_order(), c.out_of_order) << c.name;
  }

  // The window a publisher may fill is measured from next(): a gap must not
  // hold it back, or one dropped QoS 0 message would stall the publisher.
  SequenceTracker tracker;
  tracker.record(0);
  tracker.record(5);
  EXPECT_EQ(tracker.next(), 6u);
  EXPECT_EQ(tracker.received(), 2u);
}

TEST(Pacer, SendsOncePerSlotAndSkipsTheSlotsItMissed) {
  Pacer pacer(1000, 100);
  EXPECT_FALSE(pacer.take(999));
  EXPECT_TRUE(pacer.take(1000));
  EXPECT_FALSE(pacer.take(1099));  // the next slot is 1100
  EXPECT_TRUE(pacer.take(1150));   // a little late: no slot missed
  EXPECT_EQ(pacer.next_ns(), 1200u);
  EXPECT_EQ(pacer.skipped(), 0u);

  // Away from 1150 to 1530: the slots at 1200, 1300 and 1400 are gone, 1500
  // is sent now, and the schedule keeps its phase.
  EXPECT_TRUE(pacer.take(1530));
  EXPECT_FALSE(pacer.take(1530));
  EXPECT_EQ(pacer.skipped(), 3u);
  EXPECT_EQ(pacer.next_ns(), 1600u);

  EXPECT_FALSE(Pacer().take(5000));  // no rate: never due
}

TEST(Percentile, IsNearestRank) {
  std::vector<std::uint64_t> hundred;
  for (std::uint64_t v = 100; v >= 1; --v) hundred.push_back(v);  // unsorted on purpose
  EXPECT_EQ(percentile(hundred, 50), 50u);
  EXPECT_EQ(percentile(hundred, 99), 99u);
  EXPECT_EQ(percentile(hundred, 100), 100u);
  EXPECT_EQ(percentile(hundred, 0), 1u);

  std::vector<std::uint64_t> three{30, 10, 20};
  EXPECT_EQ(percentile(three, 50), 20u);
  EXPECT_EQ(percentile(three, 99), 30u);

  std::vector<std::uint64_t> none;
  EXPECT_FALSE(percentile(none, 50));
}

TEST(Proc, ReadsResidentMemoryAndCpuTicks) {
  constexpr std::string_view status =
      "Name:\tmosquitto\nVmPeak:\t   20000 kB\nVmRSS:\t    8648 kB\nRssAnon:\t    1000 kB\n";
  EXPECT_EQ(parse_vm_rss_kib(status), 8648u);
  EXPECT_FALSE(parse_vm_rss_kib("Name:\tkthreadd\nVmPeak:\t1 kB\n"));

  // utime (14th field) 1500 and stime (15th) 250, with a command name that
  // holds a space and a parenthesis.
  constexpr std::string_view stat =
      "4242 (my (broker) x) S 1 4242 4242 0 -1 4194560 900 0 0 0 1500 250 0 0 20 0 3 0 100 1000000 2000";
  EXPECT_EQ(parse_cpu_ticks(stat), 1750u);
  EXPECT_FALSE(parse_cpu_ticks("4242 (cut short) S 1 2"));
  EXPECT_FALSE(parse_cpu_ticks("no parentheses at all"));

  // This process is alive, so its own figures are there.
  EXPECT_GT(read_vm_rss_kib(getpid()).value_or(0), 0u);
  EXPECT_TRUE(read_cpu_seconds(getpid()));
}

}  // namespace
}  // namespace zarnic::mqtt_load
