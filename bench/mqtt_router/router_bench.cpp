// Routing cost of the MQTT engine's topic tree: nanoseconds per match() for
// typical subscription shapes, on one thread and on two at once (readers share
// the tree's lock), plus the cost of a subscribe/unsubscribe pair and of a
// shared group's join and leave among many.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mqtt/core/topic_tree.hpp"

namespace {

using mqtt::core::Deliveries;
using mqtt::core::SessionId;
using mqtt::core::SubscriptionOptions;
using mqtt::core::TopicTree;

constexpr SubscriptionOptions qos1{.qos = 1};
constexpr int device_count = 10'000;
constexpr int news_readers = 1'000;
constexpr int mixed_filter_count = 10'000;

// (a) 10k sessions, each on its own literal filter "dev/<i>/in".
const TopicTree& devices() {
  static TopicTree tree;
  static const bool built = [] {
    for (int i = 0; i < device_count; ++i) {
      tree.subscribe(static_cast<SessionId>(i + 1), "dev/" + std::to_string(i) + "/in", qos1);
    }
    return true;
  }();
  (void)built;
  return tree;
}

// (b) 1k sessions on "news/+"; with `overlapping`, each also on "news/#", so
// every session's two matches are merged into one delivery.
const TopicTree& news(bool overlapping) {
  static TopicTree single;
  static TopicTree merged;
  static const bool built = [] {
    for (int i = 0; i < news_readers; ++i) {
      auto session = static_cast<SessionId>(i + 1);
      for (TopicTree* t : {&single, &merged}) t->subscribe(session, "news/+", qos1, static_cast<std::uint32_t>(i + 1));
      merged.subscribe(session, "news/#", SubscriptionOptions{.qos = 2});
    }
    return true;
  }();
  (void)built;
  return overlapping ? merged : single;
}

// (c) 10k filters over "s/<a>/<b>/<c>" names, 100 x 10 x 10, of mixed shapes.
std::string mixed_filter(std::mt19937& rng) {
  std::string a = std::to_string(rng() % 100), b = std::to_string(rng() % 10), c = std::to_string(rng() % 10);
  switch (rng() % 6) {
    case 0: return "s/" + a + "/" + b + "/" + c;
    case 1: return "s/" + a + "/+/" + c;
    case 2: return "s/" + a + "/" + b + "/+";
    case 3: return "s/" + a + "/#";
    case 4: return "s/+/" + b + "/" + c;
    default: return "+/" + a + "/" + b + "/#";
  }
}

const TopicTree& mixed() {
  static TopicTree tree;
  static const bool built = [] {
    std::mt19937 rng(7);
    for (int i = 0; i < mixed_filter_count; ++i) tree.subscribe(static_cast<SessionId>(i + 1), mixed_filter(rng), qos1);
    return true;
  }();
  (void)built;
  return tree;
}

std::vector<std::string> topics(int count, auto make) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(make(i));
  return out;
}

void run_matches(benchmark::State& state, const TopicTree& tree, const std::vector<std::string>& names) {
  Deliveries out;
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  std::size_t delivered = 0;
  for (auto _ : state) {
    tree.match(names[i++ % names.size()], 0, out);
    delivered += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
  state.counters["deliveries/match"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kAvgIterations);
}

void BM_LiteralOneMatch(benchmark::State& state) {
  static const auto names =
      topics(device_count, [](int i) { return "dev/" + std::to_string((i * 7) % device_count) + "/in"; });
  run_matches(state, devices(), names);
}
BENCHMARK(BM_LiteralOneMatch)->Threads(1)->Threads(2)->UseRealTime();

void BM_FanOut(benchmark::State& state) {
  static const auto names = topics(1, [](int) { return std::string("news/today"); });
  run_matches(state, news(state.range(0) != 0), names);
}
BENCHMARK(BM_FanOut)->ArgName("overlapping")->Arg(0)->Arg(1)->Threads(1)->Threads(2)->UseRealTime();

void BM_MixedWildcards(benchmark::State& state) {
  static const auto names = topics(4096, [](int i) {
    std::mt19937 rng(static_cast<unsigned>(i));
    return "s/" + std::to_string(rng() % 100) + "/" + std::to_string(rng() % 10) + "/" + std::to_string(rng() % 10);
  });
  run_matches(state, mixed(), names);
}
BENCHMARK(BM_MixedWildcards)->Threads(1)->Threads(2)->UseRealTime();

// A session joining and leaving next to 10k others (connect/disconnect churn).
void BM_SubscribeUnsubscribe(benchmark::State& state) {
  TopicTree tree;
  for (int i = 0; i < device_count; ++i)
    tree.subscribe(static_cast<SessionId>(i + 1), "dev/" + std::to_string(i) + "/in", qos1);
  const SessionId session = device_count + 1;
  for (auto _ : state) {
    tree.subscribe(session, "dev/new/in", qos1);
    tree.subscribe(session, "news/+", qos1);
    tree.unsubscribe_all(session);
  }
}
BENCHMARK(BM_SubscribeUnsubscribe);

// A shared group joined and left on a filter that already has `groups`
// others (the group name is the client's choice): the cost of finding and
// removing it should not grow with them.
void BM_GroupJoinLeave(benchmark::State& state) {
  TopicTree tree;
  const auto groups = static_cast<int>(state.range(0));
  for (int i = 0; i < groups; ++i) tree.subscribe(1, "$share/g" + std::to_string(i) + "/jobs/+", qos1);
  for (auto _ : state) {
    tree.subscribe(2, "$share/new/jobs/+", qos1);
    tree.unsubscribe(2, "$share/new/jobs/+");
  }
}
BENCHMARK(BM_GroupJoinLeave)->ArgName("groups")->Arg(10)->Arg(10'000);

}  // namespace

BENCHMARK_MAIN();
