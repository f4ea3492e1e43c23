/*
 * Checks a store that keeps one message per topic and finds messages by wildcard filter. Tests put
 * messages in with set(), remove them with clear() and read them through match(), which appends
 * shared handles to a vector; retained_for() wraps that and sorts the result. The filter test also
 * holds the store against topic_matches(), so that retained messages and live routing follow one
 * rule. The rest covers the limits on topics and bytes, which set() answers with false, and topics
 * of 200,000 levels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "mqtt/core/retained_store.hpp"
#include "mqtt/core/topic_filter.hpp"

namespace mqtt::core {
namespace {

// Messages are shared handles, as the broker stores them; each names its topic.
using Message = std::shared_ptr<const std::string>;

Message message(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// Sorting makes the checks independent of the order in which match() walks the store, so expected
// lists have to be written in byte order.
std::vector<std::string> retained_for(const RetainedStore<Message>& store, std::string_view filter) {
  std::vector<Message> found;
  store.match(filter, found);
  std::vector<std::string> out;
  for (const auto& m : found) out.push_back(*m);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RetainedStore, SetReplacesAndClearRemoves) {
  RetainedStore<Message> store;
  store.set("a/b", message("first"));
  store.set("a/b", message("second"));
  EXPECT_EQ(store.size(), 1U);
  EXPECT_EQ(retained_for(store, "a/b"), std::vector<std::string>{"second"});

  EXPECT_TRUE(store.clear("a/b"));
  // clear() tells whether it removed a message, so the second call gives false.
  EXPECT_FALSE(store.clear("a/b"));
  EXPECT_FALSE(store.clear("never/set"));
  EXPECT_EQ(store.size(), 0U);
  EXPECT_TRUE(retained_for(store, "#").empty());
}

TEST(RetainedStore, ClearingOneTopicKeepsItsParentAndChildren) {
  RetainedStore<Message> store;
  for (std::string topic : {"a", "a/b", "a/b/c"}) store.set(topic, message(topic));
  // The path exists down to "a/b/c" but not below it; a clear that misses must not disturb the
  // topics on the way.
  EXPECT_FALSE(store.clear("a/b/c/d"));
  EXPECT_TRUE(store.clear("a/b"));
  // "a/b" is gone but its level still has to lead to "a/b/c". The filter "a/#" also matches "a"
  // itself.
  EXPECT_EQ(retained_for(store, "a/#"), (std::vector<std::string>{"a", "a/b/c"}));
  EXPECT_TRUE(store.clear("a/b/c"));
  EXPECT_EQ(retained_for(store, "#"), std::vector<std::string>{"a"});
  store.set("a/b", message("a/b"));
  EXPECT_EQ(retained_for(store, "a/+"), std::vector<std::string>{"a/b"});
}

TEST(RetainedStore, FiltersMatchStoredTopics) {
  // The odd ones are deliberate: "a//c" has an empty level in the middle, "/a" an empty first
  // level, and "$" matters at the start of a topic but not in "a/$x".
  const std::vector<std::string> topics = {"a", "a/b", "a/b/c", "a//c", "/a", "b", "$SYS", "$SYS/uptime", "a/$x"};
  RetainedStore<Message> store;
  for (const auto& t : topics) store.set(t, message(t));

  struct Case {
    std::string_view filter;
    std::vector<std::string> expected;
  };
  // A wildcard in the first level does not match topics that start with "$", so "#" leaves out
  // both $SYS topics and "+/uptime" finds nothing. In byte order "$" sorts before "/" and both
  // before letters.
  const Case cases[] = {
      {"#", {"/a", "a", "a/$x", "a//c", "a/b", "a/b/c", "b"}},
      {"+", {"a", "b"}},
      {"+/+", {"/a", "a/$x", "a/b"}},
      {"a/#", {"a", "a/$x", "a//c", "a/b", "a/b/c"}},
      {"a/+/c", {"a//c", "a/b/c"}},
      {"a/b/c/#", {"a/b/c"}},
      {"/+", {"/a"}},
      {"$SYS/#", {"$SYS", "$SYS/uptime"}},
      {"$SYS/+", {"$SYS/uptime"}},
      {"+/uptime", {}},
      {"A", {}},
      {"a/b/c/d", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(retained_for(store, c.filter), c.expected);
    // The store and routing agree on what a filter matches.
    std::vector<std::string> by_rule;
    for (const auto& t : topics) {
      if (topic_matches(c.filter, t)) by_rule.push_back(t);
    }
    std::sort(by_rule.begin(), by_rule.end());
    EXPECT_EQ(by_rule, c.expected);
  }
}

TEST(RetainedStore, MatchSharesTheStoredMessage) {
  RetainedStore<Message> store;
  Message m = message("payload");
  store.set("t", m);
  std::vector<Message> found;
  store.match("t", found);
  // match() appends without clearing, so the second call adds to the first one's result and two
  // handles are found.
  store.match("#", found);
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0].get(), m.get());
  EXPECT_EQ(found[1].get(), m.get());
}

TEST(RetainedStore, CountBoundRefusesNewTopicsOnly) {
  // The first limit counts topics, the second bytes; a zero sets no bound.
  RetainedStore<Message> store(RetainedStore<Message>::Limits{2, 0});
  EXPECT_TRUE(store.set("a", message("a1")));
  EXPECT_TRUE(store.set("b", message("b1")));
  EXPECT_FALSE(store.set("c", message("c1"))) << "a third topic";
  EXPECT_TRUE(store.set("a", message("a2"))) << "replacing adds no topic";
  EXPECT_EQ(retained_for(store, "#"), (std::vector<std::string>{"a2", "b1"}));
  EXPECT_TRUE(store.clear("b"));
  EXPECT_TRUE(store.set("c", message("c1"))) << "room again once one is cleared";
}

TEST(RetainedStore, ByteBoundRefusesGrowthOnly) {
  // What one level costs besides the message: the bytes of a one-level topic.
  std::size_t level = 0;
  {
    // The message is charged as 0 bytes, so what bytes() reports is the cost of the level alone.
    RetainedStore<Message> probe;
    probe.set("x", message("x"), 0);
    level = probe.bytes();
  }
  ASSERT_GT(level, 0U);
  // Room for two one-level topics plus 1000 bytes of messages: 600 + 600 is refused, 600 + 300
  // fits.
  RetainedStore<Message> store(RetainedStore<Message>::Limits{0, 2 * level + 1000});
  EXPECT_TRUE(store.set("a", message("a"), 600));
  EXPECT_FALSE(store.set("b", message("b"), 600)) << "a second one would pass the bytes";
  EXPECT_TRUE(store.set("b", message("b"), 300));
  EXPECT_EQ(store.bytes(), 2 * level + 900);
  // 800 in place of 600 would make 1100 with the 300 of "b". The refusal must leave the old
  // message and its count as they were.
  EXPECT_FALSE(store.set("a", message("a-larger"), 800)) << "growing past the bound";
  EXPECT_TRUE(store.set("a", message("a-same"), 600)) << "no larger: always";
  EXPECT_TRUE(store.set("a", message("a-smaller"), 100));
  EXPECT_EQ(store.bytes(), 2 * level + 400);
  // 600 bytes are left: a message fits at one level, not at two.
  EXPECT_TRUE(store.set("c", message("c"), 600 - level));
  // "c" filled the bound to the last byte: 400 + level + (600 - level) is 1000 beyond the first
  // two levels. Reaching the bound is allowed, passing it is not.
  EXPECT_TRUE(store.clear("c"));
  EXPECT_FALSE(store.set("deep/er", message("deep"), 600 - level)) << "each level counts";
  EXPECT_EQ(retained_for(store, "#"), (std::vector<std::string>{"a-smaller", "b"}));
  EXPECT_TRUE(store.clear("a"));
  // Clearing gives back the level as well as the message, leaving "b" with its one level and 300
  // bytes.
  EXPECT_EQ(store.bytes(), level + 300);
}

// Topics of any depth are stored, matched, cleared and freed without
// recursion: a walk per level would overflow a thread's stack here.
TEST(RetainedStore, DeepTopicsNeedNoRecursion) {
  std::string deep = "d";
  for (int i = 0; i < 200'000; ++i) deep += "/d";
  {
    RetainedStore<Message> store;
    ASSERT_TRUE(store.set(deep, message("deep")));
    ASSERT_TRUE(store.set(deep + "/e", message("deeper")));
    EXPECT_EQ(retained_for(store, "#"), (std::vector<std::string>{"deep", "deeper"}));
    EXPECT_EQ(retained_for(store, deep), std::vector<std::string>{"deep"});
    // As many "+" as `deep` has levels, so it matches that topic but not the one a level deeper.
    // With "/#" added it matches both, because "#" also covers its parent level.
    std::string pluses = "+";
    for (int i = 0; i < 200'000; ++i) pluses += "/+";
    EXPECT_EQ(retained_for(store, pluses), std::vector<std::string>{"deep"});
    EXPECT_EQ(retained_for(store, pluses + "/#"), (std::vector<std::string>{"deep", "deeper"}));
    EXPECT_TRUE(store.clear(deep + "/e"));
  }  // freed with the deep topic still stored
}

}  // namespace
}  // namespace mqtt::core
