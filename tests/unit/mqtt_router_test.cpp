/*
 * Checks the routing of publications to subscribers: a tree of topic filters that maps a topic to
 * deliveries, the filter rules it shares with topic_matches(), and the read-mostly lock. Most tree
 * tests subscribe sessions and then call route(), which turns the result of match() into sorted,
 * comparable Got values. A brute-force Model serves as a second opinion under random changes.
 * Further tests cover limits, shared groups, very deep topics, allocations during a match and
 * concurrent use; many end by checking that node_count() is back to 0, which shows that emptied
 * levels are freed. The global operator new is replaced for the whole program so that allocations
 * can be counted.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "mqtt/core/read_mostly_mutex.hpp"
#include "mqtt/core/topic_filter.hpp"
#include "mqtt/core/topic_tree.hpp"

// Counts heap allocations made by the thread that asks, to show that routing
// allocates nothing once its buffers have grown.
namespace {
// Per thread, so that allocations on other threads do not disturb the count, and off by default so
// that only the measured stretch is counted.
thread_local bool count_allocations = false;
thread_local std::size_t allocations = 0;
}  // namespace

// Out of line, as the deletes below, so that the compiler does not pair
// malloc() and free() with new and delete across them.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (count_allocations) ++allocations;
  // malloc(0) may return null, which would be taken for a lack of memory here, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Replaced together with operator new: memory from malloc() has to go back through free(),
// whichever form of delete the compiler picks.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace mqtt::core {
namespace {

// A delivery with its identifiers pulled out, comparable in expectations.
struct Got {
  SessionId session;
  int qos;
  bool retain_as_published;
  bool shared;
  std::vector<std::uint32_t> identifiers;

  friend bool operator==(const Got&, const Got&) = default;
  // The session comes first and then `shared`, so a session's plain delivery sorts before its
  // shared ones. Expected lists in the tests are written in this order.
  friend bool operator<(const Got& a, const Got& b) {
    return std::tie(a.session, a.shared, a.qos, a.retain_as_published, a.identifiers) <
           std::tie(b.session, b.shared, b.qos, b.retain_as_published, b.identifiers);
  }
};

// GoogleTest finds this by its name and argument type and uses it to print a Got when an
// expectation fails.
void PrintTo(const Got& g, std::ostream* os) {
  *os << "{session " << g.session << " qos " << g.qos << (g.retain_as_published ? " rap" : "")
      << (g.shared ? " shared" : "") << " ids";
  for (auto id : g.identifiers) *os << ' ' << id;
  *os << '}';
}

// The deliveries of one publication, sorted, identifiers sorted.
std::vector<Got> route(const TopicTree& tree, std::string_view topic, SessionId publisher = 0) {
  Deliveries out;
  // The publisher matters only for no_local. The default of 0 is no subscriber's number in these
  // tests, so nothing is skipped.
  tree.match(topic, publisher, out);
  std::vector<Got> got;
  for (const Delivery& d : out) {
    // The identifiers live in `out`, not in the delivery, so they are copied into the Got before
    // `out` goes away.
    auto ids = out.identifiers(d);
    Got g{d.session, d.qos, d.retain_as_published, d.shared, {ids.begin(), ids.end()}};
    std::sort(g.identifiers.begin(), g.identifiers.end());
    got.push_back(std::move(g));
  }
  std::sort(got.begin(), got.end());
  return got;
}

// Sets the QoS and leaves the other options at their defaults.
SubscriptionOptions qos(int q) { return SubscriptionOptions{.qos = static_cast<std::uint8_t>(q)}; }

struct MatchCase {
  std::string_view filter;
  std::string_view topic;
  bool matches;
};

// A slash always separates two levels, even empty ones: "a/" has two, so "a/+" matches it, and
// "/finance" has two, so "+/+" matches it and "+" does not. The table is used twice, with one tree
// per row and with all filters in a single tree.
constexpr MatchCase match_cases[] = {
    {"a/b", "a/b", true},
    {"a/b", "a/c", false},
    {"a/b", "A/b", false},
    {"a/b", "a/b/c", false},
    {"a/b/c", "a/b", false},
    {"a/+", "a/b", true},
    {"a/+", "a/b/c", false},
    {"a/+", "a", false},
    {"a/+", "a/", true},
    {"+/+", "/finance", true},
    {"/+", "/finance", true},
    {"+", "/finance", false},
    {"+", "a", true},
    {"#", "/finance", true},
    {"#", "a/b/c", true},
    {"sport/#", "sport", true},
    {"sport/#", "sport/tennis/player1", true},
    {"sport/#", "sports", false},
    {"sport/tennis/+/ranking", "sport/tennis/player1/ranking", true},
    {"a/+/c", "a//c", true},
    {"a//c", "a//c", true},
    {"a//c", "a/c", false},
    {"+/+/+", "a//c", true},
    {"#", "$SYS/uptime", false},
    {"#", "$SYS", false},
    {"+/uptime", "$SYS/uptime", false},
    {"+", "$SYS", false},
    {"$SYS/#", "$SYS/uptime", true},
    {"$SYS/#", "$SYS", true},
    {"$SYS/+", "$SYS/uptime", true},
    {"$SYS/uptime", "$SYS/uptime", true},
    {"a/+", "a/$x", true},
    {"a/#", "a/$x/y", true},
};

TEST(TopicMatching, FilterAgainstName) {
  for (const auto& c : match_cases) {
    SCOPED_TRACE(::testing::Message() << c.filter << " vs " << c.topic);
    EXPECT_EQ(topic_matches(c.filter, c.topic), c.matches);

    // The same row goes through a tree holding just this filter, so the plain function and the
    // tree cannot drift apart unnoticed.
    TopicTree tree;
    tree.subscribe(1, c.filter, qos(1));
    EXPECT_EQ(route(tree, c.topic).size(), c.matches ? 1U : 0U);
  }
}

TEST(TopicMatching, AllFiltersInOneTree) {
  // Each filter's own session: the set of sessions reached must be exactly the matching filters'.
  TopicTree tree;
  std::map<std::string_view, SessionId> session_of;
  // Filters repeat in the table. try_emplace() keeps the first number for a filter, so "a/b" stays
  // session 1 in all its rows and each distinct filter has a session to itself.
  for (const auto& c : match_cases) session_of.try_emplace(c.filter, session_of.size() + 1);
  for (const auto& [filter, session] : session_of) tree.subscribe(session, filter, qos(0));
  for (const auto& c : match_cases) {
    SCOPED_TRACE(c.topic);
    std::vector<SessionId> expected;
    for (const auto& [filter, session] : session_of) {
      if (topic_matches(filter, c.topic)) expected.push_back(session);
    }
    std::vector<SessionId> got;
    for (const Got& g : route(tree, c.topic)) got.push_back(g.session);
    std::sort(expected.begin(), expected.end());
    // `got` needs no sort of its own, because route() orders by session first.
    EXPECT_EQ(got, expected);
  }
}

TEST(TopicMatching, SplitsSharedFilters) {
  auto shared = split_shared("$share/grp/a/+/#");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->group, "grp");
  EXPECT_EQ(shared->filter, "a/+/#");
  // These lack a group, a filter or the exact "$share/" prefix, and must count as ordinary filters
  // rather than as shared ones with an empty part.
  for (std::string_view plain : {"a/b", "$share/", "$share/grp", "$share/grp/", "$share//a", "$shared/g/a"}) {
    EXPECT_FALSE(split_shared(plain)) << plain;
  }
}

TEST(TopicMatching, FiltersOverlapWhenOneNameMatchesBoth) {
  struct Case {
    std::string_view a, b;
    bool overlap;
  };
  // Two filters overlap if some topic fits both: "a/x/y" fits "a/#" and "+/x/y". "$SYS/+" and
  // "+/+" have no such topic, since a leading wildcard does not match names starting with "$".
  const Case cases[] = {
      {"a/b", "a/b", true},     {"a/b", "a/c", false},    {"a/+", "+/b", true},    {"a/+", "a/b/c", false},
      {"a/#", "a", true},       {"a", "a/#", true},       {"a/#", "+/x/y", true},  {"a/+/c", "a/b/#", true},
      {"a/b", "a/b/+", false},  {"+/+", "a", false},      {"#", "$SYS/x", false},  {"+/x", "$SYS/x", false},
      {"$SYS/#", "$SYS", true}, {"$SYS/+", "+/+", false}, {"a//b", "a/+/b", true}, {"a//b", "a/b", false},
  };
  for (const auto& c : cases) {
    // Asked in both directions, because the answer must not depend on the order of the arguments.
    EXPECT_EQ(filters_overlap(c.a, c.b), c.overlap) << c.a << " and " << c.b;
    EXPECT_EQ(filters_overlap(c.b, c.a), c.overlap) << c.b << " and " << c.a;
  }
}

TEST(TopicTree, OverlappingSubscriptionsGiveOneDeliveryPerSession) {
  TopicTree tree;
  // Session 1 reaches "a/b" through three filters with QoS 1, 2 and 0. The single delivery takes
  // the highest QoS, keeps retain_as_published if one of them sets it, and lists the identifiers 5
  // and 7; the 9 of "x/y" must not appear.
  tree.subscribe(1, "a/+", qos(1), 5);
  tree.subscribe(1, "a/#", SubscriptionOptions{.qos = 2, .retain_as_published = true}, 7);
  tree.subscribe(1, "a/b", qos(0));
  tree.subscribe(1, "x/y", qos(2), 9);
  tree.subscribe(2, "a/b", qos(1), 3);

  EXPECT_EQ(route(tree, "a/b"), (std::vector<Got>{{1, 2, true, false, {5, 7}}, {2, 1, false, false, {3}}}));
  EXPECT_EQ(route(tree, "a/c"), (std::vector<Got>{{1, 2, true, false, {5, 7}}}));
  EXPECT_EQ(route(tree, "a"), (std::vector<Got>{{1, 2, true, false, {7}}}));
  EXPECT_TRUE(route(tree, "b").empty());

  // Down to one plain subscription, the session is delivered without merging.
  tree.unsubscribe(1, "a/#");
  tree.unsubscribe(1, "a/+");
  tree.unsubscribe(1, "x/y");
  EXPECT_EQ(route(tree, "a/b"), (std::vector<Got>{{1, 0, false, false, {}}, {2, 1, false, false, {3}}}));
}

TEST(TopicTree, NoLocalSkipsOnlyThePublishersOwnSubscriptions) {
  TopicTree tree;
  SubscriptionOptions no_local{.qos = 2, .no_local = true};
  tree.subscribe(1, "a", no_local, 1);
  tree.subscribe(2, "a", no_local, 2);
  tree.subscribe(3, "#", qos(0), 3);
  tree.subscribe(3, "a", no_local, 4);

  // Publisher 1 is skipped, and session 3 has both its subscriptions merged. When session 3 itself
  // publishes, only its "#" counts, so QoS drops to 0 and identifier 4 disappears.
  EXPECT_EQ(route(tree, "a", 1), (std::vector<Got>{{2, 2, false, false, {2}}, {3, 2, false, false, {3, 4}}}));
  // Session 3 still gets its own message through the subscription without no_local.
  EXPECT_EQ(route(tree, "a", 3),
            (std::vector<Got>{{1, 2, false, false, {1}}, {2, 2, false, false, {2}}, {3, 0, false, false, {3}}}));
}

TEST(TopicTree, ResubscribingReplacesTheSubscription) {
  TopicTree tree;
  EXPECT_EQ(tree.subscribe(1, "a/+", qos(0), 1), SubscribeResult::created);
  EXPECT_EQ(tree.subscribe(2, "a/+", qos(0)), SubscribeResult::created);
  SubscriptionOptions changed{.qos = 2, .no_local = true, .retain_as_published = true, .retain_handling = 1};
  EXPECT_EQ(tree.subscribe(1, "a/+", changed, 8), SubscribeResult::replaced);
  EXPECT_EQ(tree.subscribe(1, "$share/g/a/+", qos(1)), SubscribeResult::created);
  EXPECT_EQ(tree.subscribe(1, "$share/g/a/+", qos(2), 4), SubscribeResult::replaced);

  // Replacing adds nothing: the three are session 1's plain and shared subscriptions and session
  // 2's plain one.
  EXPECT_EQ(tree.subscription_count(), 3U);
  // A shared delivery is never merged with the session's plain one, so session 1 gets two copies.
  EXPECT_EQ(route(tree, "a/b", 2),
            (std::vector<Got>{{1, 2, true, false, {8}}, {1, 2, false, true, {4}}, {2, 0, false, false, {}}}));
  // With session 1 as publisher, no_local drops its plain copy, while the shared one still comes.
  EXPECT_EQ(route(tree, "a/b", 1), (std::vector<Got>{{1, 2, false, true, {4}}, {2, 0, false, false, {}}}));

  // Sorted because the order of subscriptions_of() is not part of what is tested. Filters come
  // back as subscribed, with the "$share" prefix.
  auto subs = tree.subscriptions_of(1);
  std::sort(subs.begin(), subs.end(), [](const auto& a, const auto& b) { return a.filter < b.filter; });
  EXPECT_EQ(subs, (std::vector<Subscription>{{"$share/g/a/+", qos(2), 4}, {"a/+", changed, 8}}));

  // Replacing dropped the identifier when the new SUBSCRIBE has none.
  tree.subscribe(1, "a/+", qos(1));
  EXPECT_EQ(route(tree, "a/b", 2)[0], (Got{1, 1, false, false, {}}));
}

TEST(TopicTree, UnsubscribeRemovesOneAndFreesUnusedLevels) {
  TopicTree tree;
  for (SessionId s = 1; s <= 4; ++s) tree.subscribe(s, "a/b", qos(1));
  tree.subscribe(1, "a/b/c/#", qos(1));
  tree.subscribe(2, "$share/g/a/b", qos(1));

  EXPECT_FALSE(tree.unsubscribe(1, "a/+"));
  EXPECT_FALSE(tree.unsubscribe(9, "a/b"));
  // The filter is the same but the group is not, so nothing is held under this name.
  EXPECT_FALSE(tree.unsubscribe(2, "$share/h/a/b"));
  // Removing from the middle of a filter's subscribers keeps the others reachable and removable.
  EXPECT_TRUE(tree.unsubscribe(2, "a/b"));
  EXPECT_FALSE(tree.unsubscribe(2, "a/b"));
  // Session 2 is still reached, now only through its shared subscription, which unsubscribing the
  // plain filter must not touch.
  EXPECT_EQ(
      route(tree, "a/b", 9),
      (std::vector<Got>{
          {1, 1, false, false, {}}, {2, 1, false, true, {}}, {3, 1, false, false, {}}, {4, 1, false, false, {}}}));
  EXPECT_TRUE(tree.unsubscribe(4, "a/b"));
  EXPECT_TRUE(tree.unsubscribe(3, "a/b"));
  EXPECT_TRUE(tree.unsubscribe(2, "$share/g/a/b"));
  EXPECT_EQ(route(tree, "a/b"), (std::vector<Got>{{1, 1, false, false, {}}}));
  EXPECT_TRUE(tree.unsubscribe(1, "a/b"));
  EXPECT_EQ(route(tree, "a/b/c"), (std::vector<Got>{{1, 1, false, false, {}}}));
  EXPECT_EQ(tree.node_count(), 4U);  // a, b, c, #
  EXPECT_TRUE(tree.unsubscribe(1, "a/b/c/#"));

  EXPECT_EQ(tree.subscription_count(), 0U);
  // The count leaves out the root, so a tree without subscriptions has 0 nodes.
  EXPECT_EQ(tree.node_count(), 0U);
  EXPECT_TRUE(tree.subscriptions_of(1).empty());
}

TEST(TopicTree, UnsubscribeAllEndsOneSessionOnly) {
  TopicTree tree;
  for (std::string_view f : {"a", "a/#", "+/b", "$share/g/a/b", "$share/h/#", "c/d"}) tree.subscribe(1, f, qos(1));
  tree.subscribe(2, "a/b", qos(0));
  tree.subscribe(2, "$share/g/a/b", qos(0));
  // The levels "a" and "b". The plain filter and the shared one use the same two nodes.
  const std::size_t nodes_of_session_2 = 2;

  // The second call and the one for session 3, which never subscribed, must be harmless and change
  // no counts.
  tree.unsubscribe_all(1);
  tree.unsubscribe_all(1);
  tree.unsubscribe_all(3);

  EXPECT_TRUE(tree.subscriptions_of(1).empty());
  EXPECT_EQ(tree.subscription_count(), 2U);
  EXPECT_EQ(tree.node_count(), nodes_of_session_2);
  EXPECT_EQ(route(tree, "a/b"), (std::vector<Got>{{2, 0, false, false, {}}, {2, 0, false, true, {}}}));
  EXPECT_TRUE(route(tree, "c/d").empty());
}

TEST(TopicTree, SharedGroupDeliversEachMessageToOneMemberInTurn) {
  TopicTree tree;
  const int members = 3;
  for (SessionId s = 1; s <= members; ++s)
    tree.subscribe(s, "$share/workers/jobs/+", qos(1), static_cast<std::uint32_t>(s));
  tree.subscribe(1, "jobs/#", qos(0));                 // member 1's own copy, besides the group's
  tree.subscribe(9, "$share/audit/jobs/+", qos(2));    // another group: its own copy
  tree.subscribe(8, "$share/workers/jobs/#", qos(0));  // same name, other filter: another group

  std::map<SessionId, int> shared_counts;
  int plain_copies = 0;
  const int messages = 300;
  for (int i = 0; i < messages; ++i) {
    // One message gives a single delivery for each of the three groups and session 1's plain copy.
    // Over 300 messages the three workers get 100 each, while the groups with one member get all
    // 300.
    for (const Got& g : route(tree, "jobs/x")) {
      if (g.shared) {
        ++shared_counts[g.session];
        if (g.session <= members) {
          // The delivery must carry the chosen member's own identifier, which equals its session
          // number here.
          EXPECT_EQ(g.identifiers, std::vector<std::uint32_t>{static_cast<std::uint32_t>(g.session)});
        }
      } else {
        EXPECT_EQ(g.session, 1U);
        ++plain_copies;
      }
    }
  }
  EXPECT_EQ(plain_copies, messages);
  EXPECT_EQ(shared_counts, (std::map<SessionId, int>{{1, 100}, {2, 100}, {3, 100}, {8, 300}, {9, 300}}));

  // After a member leaves, the others share everything; the last one out removes the group.
  tree.unsubscribe(2, "$share/workers/jobs/+");
  shared_counts.clear();
  for (int i = 0; i < 10; ++i) {
    for (const Got& g : route(tree, "jobs/x")) {
      if (g.shared && g.session <= members) ++shared_counts[g.session];
    }
  }
  // Ten messages over two members come to five each, wherever the turn stood when session 2 left.
  EXPECT_EQ(shared_counts, (std::map<SessionId, int>{{1, 5}, {3, 5}}));
  tree.unsubscribe_all(1);
  tree.unsubscribe_all(3);
  // Session 1's plain "jobs/#" went with it, so only the groups of sessions 8 and 9 still deliver.
  EXPECT_EQ(route(tree, "jobs/x").size(), 2U);
}

TEST(TopicTree, SharedSubscriptionsIgnoreNoLocal) {
  // Setting no_local on a shared subscription is refused before it gets here [MQTT-3.8.3-4];
  // the router delivers to the member even when it published.
  TopicTree tree;
  tree.subscribe(1, "$share/g/a", SubscriptionOptions{.qos = 1, .no_local = true});
  EXPECT_EQ(route(tree, "a", 1), (std::vector<Got>{{1, 1, false, true, {}}}));
}

// A brute-force model of the subscriptions, built on topic_matches.
class Model {
 public:
  void subscribe(SessionId s, const std::string& filter, SubscriptionOptions o, std::optional<std::uint32_t> id) {
    // Keyed by session and filter text, so subscribing again overwrites, as the tree must.
    subs_[{s, filter}] = {o, id};
  }

  // How many shared deliveries a publication to `topic` makes (one per
  // matching group), and whether `session` may be the member chosen for one.
  std::size_t shared_groups_matching(const std::string& topic) const {
    // A set of group and filter pairs counts a group once, however many members it has. The views
    // point into the keys of subs_, which does not change meanwhile.
    std::set<std::pair<std::string_view, std::string_view>> groups;
    for (const auto& [key, sub] : subs_) {
      auto shared = split_shared(key.second);
      if (shared && topic_matches(shared->filter, topic)) groups.emplace(shared->group, shared->filter);
    }
    return groups.size();
  }
  bool in_matching_group(SessionId session, const std::string& topic) const {
    // The model does not know whose turn it is in a group. It can only say whether the member the
    // tree chose was eligible, which is all the random test asks.
    return std::any_of(subs_.begin(), subs_.end(), [&](const auto& e) {
      auto shared = split_shared(e.first.second);
      return e.first.first == session && shared && topic_matches(shared->filter, topic);
    });
  }
  void unsubscribe(SessionId s, const std::string& filter) { subs_.erase({s, filter}); }
  void unsubscribe_all(SessionId s) {
    std::erase_if(subs_, [&](const auto& e) { return e.first.first == s; });
  }
  bool has(SessionId s, const std::string& filter) const { return subs_.contains({s, filter}); }

  std::vector<Got> route(const std::string& topic, SessionId publisher) const {
    std::map<SessionId, Got> by_session;
    for (const auto& [key, sub] : subs_) {
      const auto& [session, filter] = key;
      const auto& [options, id] = sub;
      // Shared subscriptions are left to the two methods above. no_local drops a single
      // subscription, not the session, which may still be reached through another filter.
      if (split_shared(filter) || !topic_matches(filter, topic) || (options.no_local && session == publisher)) continue;
      auto [it, _] = by_session.try_emplace(session, Got{session, 0, false, false, {}});
      it->second.qos = std::max<int>(it->second.qos, options.qos);
      it->second.retain_as_published = it->second.retain_as_published || options.retain_as_published;
      if (id) it->second.identifiers.push_back(*id);
    }
    std::vector<Got> out;
    for (auto& [session, g] : by_session) {
      std::sort(g.identifiers.begin(), g.identifiers.end());
      out.push_back(g);
    }
    // The map is ordered by session and holds one entry for each, so the result is already in the
    // order that route() gives.
    return out;
  }

 private:
  std::map<std::pair<SessionId, std::string>, std::pair<SubscriptionOptions, std::optional<std::uint32_t>>> subs_;
};

// A topic name, or a plain filter, of one to four levels from a small set,
// so that random names and filters often match and overlap.
std::string random_name(std::mt19937& rng, bool filter) {
  static constexpr std::string_view levels[] = {"a", "b", "", "$x", "+", "#"};
  int count = 1 + static_cast<int>(rng() % 4);
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    // The first four levels are valid in topic names, and the two wildcards are reachable only for
    // filters.
    std::string_view level = levels[rng() % (filter ? 6 : 4)];
    // "#" is allowed only as the last level, so elsewhere it becomes "+": drawing "#" and then "a"
    // gives "+/a".
    if (level == "#" && i + 1 < count) level = "+";
    out += level;
  }
  return out;
}

// A filter; a fifth of them shared, in one of two groups.
std::string random_filter(std::mt19937& rng) {
  std::string filter = random_name(rng, true);
  if (rng() % 5 == 0) return "$share/g" + std::to_string(rng() % 2) + "/" + filter;
  return filter;
}

TEST(TopicTree, AgreesWithABruteForceModelUnderRandomChanges) {
  // A fixed seed repeats the same run, so the step number in a failure message is enough to find
  // it again.
  std::mt19937 rng(12345);
  TopicTree tree;
  Model model;
  const SessionId sessions = 12;
  for (int step = 0; step < 4000; ++step) {
    SessionId s = 1 + rng() % sessions;
    std::string filter = random_filter(rng);
    // Half the steps subscribe, three in eight unsubscribe one filter, and about one in 64 drops a
    // whole session. Additions prevail, so the tree stays populated.
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2:
      case 3: {
        SubscriptionOptions o{static_cast<std::uint8_t>(rng() % 3), rng() % 4 == 0, rng() % 3 == 0, 0};
        std::optional<std::uint32_t> id;
        if (rng() % 2 == 0) id = 1 + rng() % 1000;
        // Asked before the model is changed, since this decides whether the tree should report a
        // new or a replaced subscription.
        bool existed = model.has(s, filter);
        auto result = tree.subscribe(s, filter, o, id);
        EXPECT_EQ(result, existed ? SubscribeResult::replaced : SubscribeResult::created);
        model.subscribe(s, filter, o, id);
        break;
      }
      case 4:
      case 5:
      case 6: {
        bool existed = model.has(s, filter);
        EXPECT_EQ(tree.unsubscribe(s, filter), existed);
        model.unsubscribe(s, filter);
        break;
      }
      default:
        if (rng() % 8 == 0) {
          tree.unsubscribe_all(s);
          model.unsubscribe_all(s);
        }
    }
    std::string topic = random_name(rng, false);
    // From 0 to 12: 0 is no session, and any other value lets no_local take effect.
    SessionId publisher = rng() % (sessions + 1);
    std::vector<Got> got = route(tree, topic, publisher);
    std::vector<Got> plain;
    std::size_t shared = 0;
    for (const Got& g : got) {
      // Plain deliveries can be compared exactly with the model, while shared ones are checked for
      // an eligible member here and for their number below.
      if (!g.shared) {
        plain.push_back(g);
        continue;
      }
      ++shared;
      EXPECT_TRUE(model.in_matching_group(g.session, topic)) << "step " << step << " session " << g.session;
    }
    // Asserted so that the test stops at the first difference instead of repeating it for the
    // steps that follow.
    ASSERT_EQ(plain, model.route(topic, publisher))
        << "step " << step << " topic " << topic << " publisher " << publisher;
    ASSERT_EQ(shared, model.shared_groups_matching(topic)) << "step " << step << " topic " << topic;
  }
  for (SessionId s = 1; s <= sessions; ++s) tree.unsubscribe_all(s);
  EXPECT_EQ(tree.subscription_count(), 0U);
  EXPECT_EQ(tree.node_count(), 0U);
}

TEST(TopicTree, ManySiblingLevelsStayReachableThroughRemovals) {
  // Thousands of literal children under one level, removed in random order,
  // re-added, and removed again: every remaining one is still found.
  std::mt19937 rng(99);
  TopicTree tree;
  const int count = 3000;
  std::vector<int> order(count);
  for (int i = 0; i < count; ++i) order[i] = i;
  auto name = [](int i) { return "x/" + std::to_string(i); };
  std::vector<bool> present(count, false);
  for (int round = 0; round < 3; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) {
      // Each child is subscribed or removed on a coin toss, so a round includes repeated
      // subscriptions and removals of absent children. `present` records what should remain.
      if (rng() % 2 == 0) {
        tree.subscribe(static_cast<SessionId>(i + 1), name(i), qos(0));
        present[i] = true;
      } else {
        EXPECT_EQ(tree.unsubscribe(static_cast<SessionId>(i + 1), name(i)), present[i]);
        present[i] = false;
      }
    }
    for (int i = 0; i < count; ++i) {
      // Checked for all 3000 children after each round, because a faulty removal may lose a
      // sibling rather than the child removed.
      ASSERT_EQ(route(tree, name(i)).size(), present[i] ? 1U : 0U) << "round " << round << " " << name(i);
    }
  }
  for (int i = 0; i < count; ++i) tree.unsubscribe(static_cast<SessionId>(i + 1), name(i));
  EXPECT_EQ(tree.node_count(), 0U);
}

TEST(TopicTree, ThousandsOfGroupsOnOneFilterComeAndGoIndependently) {
  // One session opens a group per name on one filter; two others share some
  // of those groups. Groups and members leave in random order, and every
  // remaining group keeps its members and still delivers once per message.
  std::mt19937 rng(7);
  TopicTree tree;
  const int groups = 20'000;
  auto group_filter = [](int g) { return "$share/g" + std::to_string(g) + "/jobs/+"; };
  for (int g = 0; g < groups; ++g) tree.subscribe(1, group_filter(g), qos(1));
  // Every tenth group gets two more members, so 2000 groups have three members and 18,000 have
  // only session 1.
  for (int g = 0; g < groups; g += 10) {
    tree.subscribe(2, group_filter(g), qos(1));
    tree.subscribe(3, group_filter(g), qos(1));
  }
  // All 20,000 groups match, and each delivers once, whether it has one member or three.
  EXPECT_EQ(route(tree, "jobs/x").size(), static_cast<std::size_t>(groups));

  std::vector<int> order(groups);
  for (int g = 0; g < groups; ++g) order[g] = g;
  std::shuffle(order.begin(), order.end(), rng);
  // Session 1 leaves most groups; the shared ones keep sessions 2 and 3.
  std::set<int> left(order.begin(), order.begin() + groups / 2);
  for (int g : left) EXPECT_TRUE(tree.unsubscribe(1, group_filter(g)));
  // The second attempt must find nothing, also in the groups that live on with sessions 2 and 3.
  for (int g : left) EXPECT_FALSE(tree.unsubscribe(1, group_filter(g)));
  std::size_t shared_left = 0;
  // Counts the three-member groups that session 1 left; only these survive its leaving, now with
  // two members.
  for (int g = 0; g < groups; g += 10) shared_left += left.contains(g);
  std::map<SessionId, std::size_t> per_session;
  // Each group hands out messages to its members in turn: six reach each
  // member of a two-member group three times, of a three-member group twice.
  for (int message = 0; message < 6; ++message) {
    for (const Got& g : route(tree, "jobs/x")) ++per_session[g.session];
  }
  const std::size_t remaining_groups = groups - left.size() + shared_left;
  // Six is a multiple of both two and three, so the turns come out even wherever each group's
  // rotation stood after the message routed earlier.
  EXPECT_EQ(per_session[1] + per_session[2] + per_session[3], 6 * remaining_groups);
  EXPECT_EQ(per_session[2], per_session[3]);
  EXPECT_EQ(per_session[2], 3 * shared_left + 2 * (groups / 10 - shared_left));

  tree.unsubscribe_all(1);
  // Only the groups that sessions 2 and 3 joined are left, 2000 of them.
  EXPECT_EQ(route(tree, "jobs/x").size(), static_cast<std::size_t>(groups / 10));
  tree.unsubscribe_all(2);
  tree.unsubscribe_all(3);
  EXPECT_EQ(tree.subscription_count(), 0U);
  EXPECT_EQ(tree.node_count(), 0U);
}

TEST(TopicTree, LimitsRefuseOnlyNewFilters) {
  TopicTree tree;
  // The limit is passed with each call, not stored in the tree, so calls for one session can
  // differ in it.
  const SessionLimits three{.filters = 3};
  EXPECT_EQ(tree.subscribe(1, "a", qos(0), std::nullopt, three), SubscribeResult::created);
  EXPECT_EQ(tree.subscribe(1, "$share/g1/a", qos(0), std::nullopt, three), SubscribeResult::created);
  EXPECT_EQ(tree.subscribe(1, "$share/g2/a", qos(0), std::nullopt, three), SubscribeResult::created);
  // Full: new filters, plain or another group, are refused and change nothing.
  EXPECT_EQ(tree.subscribe(1, "$share/g3/a", qos(0), std::nullopt, three), SubscribeResult::over_limit);
  EXPECT_EQ(tree.subscribe(1, "b", qos(0), std::nullopt, three), SubscribeResult::over_limit);
  // A filter it holds is replaced, with new or with the same options.
  EXPECT_EQ(tree.subscribe(1, "a", qos(2), 5, three), SubscribeResult::replaced);
  EXPECT_EQ(tree.subscribe(1, "a", qos(2), 5, three), SubscribeResult::replaced);
  EXPECT_EQ(tree.subscribe(1, "$share/g1/a", qos(1), std::nullopt, three), SubscribeResult::replaced);
  // Each session has its own count, and no limit is none.
  EXPECT_EQ(tree.subscribe(2, "b", qos(0), std::nullopt, three), SubscribeResult::created);
  EXPECT_EQ(tree.subscribe(1, "c", qos(0)), SubscribeResult::created);
  // Session 1 holds "a", the groups g1 and g2, and "c", which came in without a limit and takes it
  // past three; session 2 holds "b".
  EXPECT_EQ(tree.subscription_count(), 5U);
  // Two shared copies for one session: g2 still has QoS 0, while g1 was replaced with QoS 1.
  EXPECT_EQ(route(tree, "a"),
            (std::vector<Got>{{1, 2, false, false, {5}}, {1, 0, false, true, {}}, {1, 1, false, true, {}}}));
  EXPECT_EQ(route(tree, "b"), (std::vector<Got>{{2, 0, false, false, {}}}));

  // Leaving one makes room for one.
  EXPECT_TRUE(tree.unsubscribe(1, "c"));
  // Without "c" the session is back at three, which is still full. Only this second removal makes
  // room, and g3 takes it.
  EXPECT_TRUE(tree.unsubscribe(1, "$share/g2/a"));
  EXPECT_EQ(tree.subscribe(1, "$share/g3/a", qos(0), std::nullopt, three), SubscribeResult::created);
  EXPECT_EQ(tree.subscribe(1, "b", qos(0), std::nullopt, three), SubscribeResult::over_limit);

  // Levels: of all the session's filters together, as subscribed.
  const SessionLimits six_levels{.levels = 6};
  EXPECT_EQ(tree.subscribe(3, "a/b/c/d/e/f/g", qos(0), std::nullopt, six_levels), SubscribeResult::over_limit);
  EXPECT_EQ(tree.subscribe(3, "a/b/c", qos(0), std::nullopt, six_levels), SubscribeResult::created);
  // The "$share" and group levels count too: this filter has four, and with the three of "a/b/c"
  // that makes seven.
  EXPECT_EQ(tree.subscribe(3, "$share/g/x/y", qos(0), std::nullopt, six_levels), SubscribeResult::over_limit);
  // Empty levels count as levels, so "x//" has three and brings the total to exactly six, which is
  // allowed.
  EXPECT_EQ(tree.subscribe(3, "x//", qos(0), std::nullopt, six_levels), SubscribeResult::created);
  EXPECT_EQ(tree.subscribe(3, "z", qos(0), std::nullopt, six_levels), SubscribeResult::over_limit);
  EXPECT_EQ(tree.subscribe(3, "a/b/c", qos(1), std::nullopt, six_levels), SubscribeResult::replaced);
  EXPECT_TRUE(tree.unsubscribe(3, "x//"));
  EXPECT_EQ(tree.subscribe(3, "$share/g/x", qos(0), std::nullopt, six_levels), SubscribeResult::created);
  tree.unsubscribe_all(3);
  // Leaving everything resets the count, so one filter of six levels fits again.
  EXPECT_EQ(tree.subscribe(3, "a/b/c/d/e/f", qos(0), std::nullopt, six_levels), SubscribeResult::created);
}

TEST(TopicTree, UnsubscribeManyAnswersPerFilter) {
  TopicTree tree;
  for (std::string_view f : {"a", "a/#", "$share/g/a", "b"}) tree.subscribe(1, f, qos(1));
  tree.subscribe(2, "a", qos(0));
  // Held, not held, named twice (only the first removes it), shared, and a
  // long tail of filters the session never held.
  std::vector<std::string> names{"a", "x", "a/#", "a", "$share/g/a", "$share/h/a"};
  for (int i = 0; i < 1000; ++i) names.push_back("n/" + std::to_string(i));
  // The views point into `names`, which must not change from here on.
  std::vector<std::string_view> filters(names.begin(), names.end());
  std::vector<bool> expected(filters.size(), false);
  // Positions 0, 2 and 4 are the filters held: "a", "a/#" and the shared one. Position 3 names "a"
  // again, which is already gone by then.
  expected[0] = expected[2] = expected[4] = true;
  EXPECT_EQ(tree.unsubscribe(1, filters), expected);
  EXPECT_EQ(tree.subscriptions_of(1), (std::vector<Subscription>{{"b", qos(1), std::nullopt}}));
  EXPECT_EQ(route(tree, "a"), (std::vector<Got>{{2, 0, false, false, {}}}));
  // A session without subscriptions, and an empty list.
  EXPECT_EQ(tree.unsubscribe(7, filters), std::vector<bool>(filters.size(), false));
  // One answer for each filter, so no filters give an empty result.
  EXPECT_TRUE(tree.unsubscribe(1, std::span<const std::string_view>{}).empty());
}

// Runs `fn` on a thread with a 1 MiB stack, where recursing once per level
// of a 100,000-level topic would overflow.
template <class Fn>
void on_small_stack(Fn fn) {
  // pthreads are used directly because std::thread has no way to set the stack size.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1024 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create() wants,
  // so `fn` travels as the void pointer.
  auto run = [](void* arg) -> void* {
    (*static_cast<Fn*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &fn), 0);
  // `fn` and all it refers to live on the caller's stack, so the caller has to wait here until the
  // thread is done.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(TopicTree, TopicsOfAHundredThousandLevelsMatchWithoutRecursion) {
  const std::size_t levels = 100'000;
  std::string deep;  // "l/l/.../l"
  std::string pluses;  // "+/+/.../+"
  for (std::size_t i = 0; i < levels; ++i) {
    deep += i == 0 ? "l" : "/l";
    pluses += i == 0 ? "+" : "/+";
  }
  // One slash fewer than levels: n slashes separate n + 1 empty levels.
  const std::string slashes(levels - 1, '/');  // as many empty levels
  std::vector<Got> deep_got, slashes_got, other_got;
  // Starts at 1 so that the check for 0 at the end fails if the work never ran.
  std::size_t nodes_after_pruning = 1;
  // Only results are collected on the small stack. They are compared afterwards on the normal one.
  on_small_stack([&] {
    TopicTree tree;
    tree.subscribe(1, deep, qos(1));
    tree.subscribe(2, pluses, qos(1));
    tree.subscribe(3, slashes, qos(1));
    // Replaces the last "l" by "#", giving 99,999 literal levels and a wildcard. It therefore
    // matches `deep` as well as the topic one level longer.
    tree.subscribe(4, "$share/g/" + deep.substr(0, deep.size() - 1) + "#", qos(1));
    tree.subscribe(5, "l/#", qos(1));
    deep_got = route(tree, deep);
    slashes_got = route(tree, slashes);
    // One level more than `deep` and `pluses` have, so only the two filters ending in "#" still
    // match.
    other_got = route(tree, deep + "/l");
    tree.unsubscribe(1, deep);
    tree.unsubscribe(2, pluses);
    tree.unsubscribe(3, slashes);
    tree.unsubscribe_all(4);
    tree.unsubscribe_all(5);
    nodes_after_pruning = tree.node_count();
    // Left deep when the tree goes: freed without recursion too.
    tree.subscribe(1, deep, qos(1));
  });
  EXPECT_EQ(deep_got, (std::vector<Got>{{1, 1, false, false, {}},
                                        {2, 1, false, false, {}},
                                        {4, 1, false, true, {}},
                                        {5, 1, false, false, {}}}));
  EXPECT_EQ(slashes_got, (std::vector<Got>{{2, 1, false, false, {}}, {3, 1, false, false, {}}}));
  EXPECT_EQ(other_got, (std::vector<Got>{{4, 1, false, true, {}}, {5, 1, false, false, {}}}));
  EXPECT_EQ(nodes_after_pruning, 0U);
}

TEST(TopicTree, MatchAllocatesNothingOnceWarm) {
  TopicTree tree;
  for (SessionId s = 1; s <= 200; ++s) {
    tree.subscribe(s, "news/+", qos(1), static_cast<std::uint32_t>(s));
    // These 66 sessions match through two filters, so the measured calls also go through the
    // merging of QoS and identifiers.
    if (s % 3 == 0) tree.subscribe(s, "news/#", qos(2), 1000);  // overlapping: merged
  }
  tree.subscribe(500, "$share/g/news/today", qos(1));
  Deliveries out;
  tree.match("news/today", 0, out);  // grows the buffers
  // Counting covers only the loop. The warm-up call is left out because it grows the buffers, and
  // the expectations because they may allocate themselves.
  count_allocations = true;
  allocations = 0;
  for (int i = 0; i < 100; ++i) tree.match("news/today", 0, out);
  count_allocations = false;
  EXPECT_EQ(allocations, 0U);
  // One merged delivery for each of the 200 sessions and one for the shared group.
  EXPECT_EQ(out.size(), 201U);
}

TEST(ReadMostlyMutex, WritersExcludeReadersAndGetInWhileReadersStream) {
  // Readers take the lock back to back without pause, so a lock that let new
  // readers pass a waiting writer would never finish the writers' rounds.
  ReadMostlyMutex mutex;
  // Plain integers on purpose: only the mutex protects them. They are equal whenever no writer
  // holds the lock, so a reader that sees them differ got in beside a writer.
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      // Relaxed order is enough, as the flag only ends the loop and no data is read on the
      // strength of it.
      while (!stop.load(std::memory_order_relaxed)) {
        std::shared_lock lock(mutex);
        if (first != second) torn.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        std::unique_lock lock(mutex);
        ++first;
        std::this_thread::yield();  // widens the window a reader must not see
        ++second;
      }
    });
  }
  // The writers are joined while the readers are still running. Stopping the readers first would
  // hide a lock that starves writers.
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // Two writers with 5000 rounds each; a lower number would mean that increments were lost between
  // writers.
  EXPECT_EQ(first, 10000U);
  EXPECT_EQ(second, 10000U);
}

TEST(TopicTree, ConcurrentChangesAndMatchesStayConsistent) {
  TopicTree tree;
  // Always subscribed: every match must see it, whatever else is changing.
  tree.subscribe(1, "#", qos(0));
  tree.subscribe(2, "$share/g/t/+", qos(0));

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    // `r` is captured by value because the loop changes it while the thread starts.
    readers.emplace_back([&, r] {
      Deliveries out;
      std::mt19937 rng(r);
      while (!stop.load(std::memory_order_relaxed)) {
        std::string topic = "t/" + std::to_string(rng() % 50);
        tree.match(topic, 0, out);
        std::vector<SessionId> plain;
        int shared = 0;
        for (const Delivery& d : out) {
          if (d.shared) {
            ++shared;
          } else {
            plain.push_back(d.session);
          }
        }
        std::sort(plain.begin(), plain.end());
        // The list is sorted, so a session delivered to twice shows up as two equal neighbours.
        // That would mean its overlapping subscriptions were not merged.
        bool unique = std::adjacent_find(plain.begin(), plain.end()) == plain.end();
        // Session 1 has the lowest number in the test, so after sorting it must be in front.
        bool sees_fixed = !plain.empty() && plain.front() == 1;
        // Exactly one shared delivery: writers join and leave the same group, but session 2 stays
        // in it throughout, so it is never empty. Failures are only counted here and checked after
        // the threads end.
        if (!unique || !sees_fixed || shared != 1) bad.fetch_add(1);
      }
    });
  }

  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 rng(100 + w);
      for (int i = 0; i < 20000; ++i) {
        // Writer 0 uses sessions 10 to 29 and writer 1 uses 110 to 129. As the ranges do not meet,
        // each writer alone decides how its sessions end up.
        SessionId s = 10 + static_cast<SessionId>(w) * 100 + rng() % 20;
        std::string filter = "t/" + std::to_string(rng() % 50);
        switch (rng() % 5) {
          case 0: tree.subscribe(s, "t/+", qos(1)); break;
          case 1: tree.subscribe(s, "$share/g/t/+", qos(1)); break;
          case 2: tree.unsubscribe(s, filter); break;
          case 3: tree.unsubscribe_all(s); break;
          default: tree.subscribe(s, filter, qos(2)); break;
        }
      }
      // Leave one known subscription per session of this writer.
      for (SessionId s = 10 + static_cast<SessionId>(w) * 100; s < 30 + static_cast<SessionId>(w) * 100; ++s) {
        tree.unsubscribe_all(s);
        tree.subscribe(s, "t/7", qos(1));
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(bad.load(), 0);
  // Two fixed subscriptions and one for each of the 40 writer sessions, whatever the threads did
  // before.
  EXPECT_EQ(tree.subscription_count(), 42U);
  EXPECT_EQ(route(tree, "t/7").size(), 42U);  // 1 + the group + 40 sessions
  // No writer session is left on "t/8", so only "#" and the group deliver.
  EXPECT_EQ(route(tree, "t/8").size(), 2U);
  EXPECT_EQ(tree.subscriptions_of(10), (std::vector<Subscription>{{"t/7", qos(1), std::nullopt}}));
  for (SessionId s : {1, 2}) tree.unsubscribe_all(s);
  // The range also covers numbers that never subscribed, for which the call does nothing. All
  // levels must be gone afterwards, including those made and dropped during the race.
  for (SessionId s = 10; s < 130; ++s) tree.unsubscribe_all(s);
  EXPECT_EQ(tree.node_count(), 0U);
}

}  // namespace
}  // namespace mqtt::core
