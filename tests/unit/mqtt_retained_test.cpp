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
  EXPECT_FALSE(store.clear("a/b"));
  EXPECT_FALSE(store.clear("never/set"));
  EXPECT_EQ(store.size(), 0U);
  EXPECT_TRUE(retained_for(store, "#").empty());
}

TEST(RetainedStore, ClearingOneTopicKeepsItsParentAndChildren) {
  RetainedStore<Message> store;
  for (std::string topic : {"a", "a/b", "a/b/c"}) store.set(topic, message(topic));
  EXPECT_FALSE(store.clear("a/b/c/d"));
  EXPECT_TRUE(store.clear("a/b"));
  EXPECT_EQ(retained_for(store, "a/#"), (std::vector<std::string>{"a", "a/b/c"}));
  EXPECT_TRUE(store.clear("a/b/c"));
  EXPECT_EQ(retained_for(store, "#"), std::vector<std::string>{"a"});
  store.set("a/b", message("a/b"));
  EXPECT_EQ(retained_for(store, "a/+"), std::vector<std::string>{"a/b"});
}

TEST(RetainedStore, FiltersMatchStoredTopics) {
  const std::vector<std::string> topics = {"a", "a/b", "a/b/c", "a//c", "/a", "b", "$SYS", "$SYS/uptime", "a/$x"};
  RetainedStore<Message> store;
  for (const auto& t : topics) store.set(t, message(t));

  struct Case {
    std::string_view filter;
    std::vector<std::string> expected;
  };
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
  store.match("#", found);
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0].get(), m.get());
  EXPECT_EQ(found[1].get(), m.get());
}

}  // namespace
}  // namespace mqtt::core
