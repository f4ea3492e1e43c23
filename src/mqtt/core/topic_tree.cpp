#include "mqtt/core/topic_tree.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "mqtt/core/child_table.hpp"
#include "mqtt/core/read_mostly_mutex.hpp"
#include "mqtt/core/topic_filter.hpp"

// The router's internals; their own namespace keeps them clear of other
// detail types of the engine.
namespace mqtt::core::detail::router {

namespace {
constexpr std::size_t end_of_levels = std::string_view::npos;
}  // namespace

// A plain subscription as stored at its filter's node: only what matching
// reads, packed into 16 bytes so fan-out walks a dense array.
struct Subscriber {
  SessionId session;
  std::uint32_t identifier;  // 0 when the subscription has none
  std::uint8_t qos;
  bool no_local;
  bool retain_as_published;
  // Another plain subscription of the session may match the same topics, so
  // this one's matches are merged with those into one delivery; otherwise it
  // goes out directly.
  bool overlaps;
};

struct SharedMember {
  SessionId session;
  std::uint32_t identifier;
  std::uint8_t qos;
  bool retain_as_published;
};

// The members of `$share/{name}/{filter}`, stored at the node of {filter}.
// Never empty: the last member to leave removes the group.
struct SharedGroup {
  std::string name;
  std::vector<SharedMember> members;
  // Whose turn is next; advanced by concurrent matches under the shared lock.
  mutable std::atomic<std::uint32_t> next{0};
};

enum class Edge : std::uint8_t { root, literal, plus, hash };

// One filter level. `+` and `#` children sit apart from the literal ones so
// a match never hashes a wildcard.
struct RouterNode {
  RouterNode* parent = nullptr;
  Edge edge = Edge::root;
  std::string level;  // for a literal edge: the node's name in parent->children
  std::size_t level_hash = 0;
  ChildTable<RouterNode> children;
  std::unique_ptr<RouterNode> plus;
  std::unique_ptr<RouterNode> hash;
  std::vector<Subscriber> subscribers;
  std::vector<std::unique_ptr<SharedGroup>> groups;

  bool unused() const { return subscribers.empty() && groups.empty() && children.empty() && !plus && !hash; }

  const RouterNode* literal_child(std::string_view text) const {
    if (children.empty()) return nullptr;
    return children.find(text, detail::level_hash(text));
  }
};

// A plain subscription's match from a session that needs merging.
struct Hit {
  SessionId session;
  std::uint32_t identifier;
  std::uint32_t delivery;  // index in Deliveries, once merged
  std::uint8_t qos;
  bool retain_as_published;
};

// Per-thread buffers of the merge, kept between matches.
struct MergeScratch {
  std::vector<Hit> hits;
  std::vector<std::uint32_t> table;  // open addressing: 1 + delivery offset, 0 when free
};

// One publication's walk down the tree.
struct Matcher {
  SessionId publisher;
  Deliveries& out;
  MergeScratch& scratch;

  void add(SessionId session, std::uint8_t qos, bool retain_as_published, bool shared, std::uint32_t identifier) {
    auto begin = static_cast<std::uint32_t>(out.identifiers_.size());
    if (identifier != 0) out.identifiers_.push_back(identifier);
    out.items_.push_back(Delivery{session, begin, identifier != 0 ? 1U : 0U, qos, retain_as_published, shared});
  }

  void collect(const RouterNode& node) {
    for (const Subscriber& s : node.subscribers) {
      // [MQTT-3.8.3-3] no_local: never back to the connection that published.
      if (s.no_local && s.session == publisher) continue;
      if (s.overlaps) {
        scratch.hits.push_back(Hit{s.session, s.identifier, 0, s.qos, s.retain_as_published});
      } else {
        add(s.session, s.qos, s.retain_as_published, false, s.identifier);
      }
    }
    for (const auto& group : node.groups) {
      std::uint32_t turn = group->next.fetch_add(1, std::memory_order_relaxed);
      const SharedMember& m = group->members[turn % group->members.size()];
      add(m.session, m.qos, m.retain_as_published, true, m.identifier);
    }
  }

  // `pos` is where the topic's next level starts, or end_of_levels when all
  // levels have been consumed on the way to `node`.
  void walk(const RouterNode& node, std::string_view topic, std::size_t pos, bool at_root) {
    if (pos == end_of_levels) {
      collect(node);
      // "sport/#" also matches "sport".
      if (node.hash) collect(*node.hash);
      return;
    }
    Level level = level_at(topic, pos);
    // [MQTT-4.7.2-1] a topic starting with `$` is not matched by a filter starting with a wildcard.
    if (!at_root || !is_dollar_level(level.text)) {
      if (node.hash) collect(*node.hash);
      if (node.plus) walk(*node.plus, topic, level.next, false);
    }
    if (const RouterNode* child = node.literal_child(level.text)) walk(*child, topic, level.next, false);
  }

  // One delivery per session among the overlapping hits [MQTT-3.3.4-3..5]:
  // the highest QoS, every identifier, RETAIN kept if any subscription asks.
  // Linear: a hash table finds each hit's delivery, then the identifiers are
  // laid out contiguously per delivery.
  void merge_overlapping() {
    std::vector<Hit>& hits = scratch.hits;
    if (hits.empty()) return;
    auto& items = out.items_;
    const std::size_t first = items.size();
    const std::size_t size = std::bit_ceil(hits.size() * 2);
    const int shift = 64 - std::countr_zero(size);
    const std::size_t mask = size - 1;
    scratch.table.assign(size, 0);
    for (Hit& hit : hits) {
      for (std::size_t i = (hit.session * 0x9E3779B97F4A7C15ULL) >> shift;; i = (i + 1) & mask) {
        std::uint32_t& slot = scratch.table[i];
        if (slot == 0) {
          items.push_back(Delivery{hit.session, 0, 0, hit.qos, hit.retain_as_published, false});
          slot = static_cast<std::uint32_t>(items.size() - first);
          hit.delivery = static_cast<std::uint32_t>(items.size() - 1);
          break;
        }
        Delivery& d = items[first + slot - 1];
        if (d.session == hit.session) {
          d.qos = std::max(d.qos, hit.qos);
          d.retain_as_published = d.retain_as_published || hit.retain_as_published;
          hit.delivery = static_cast<std::uint32_t>(first + slot - 1);
          break;
        }
      }
      if (hit.identifier != 0) ++items[hit.delivery].identifiers_count;
    }
    auto next = static_cast<std::uint32_t>(out.identifiers_.size());
    for (std::size_t k = first; k < items.size(); ++k) {
      items[k].identifiers_begin = next;
      next += items[k].identifiers_count;
      items[k].identifiers_count = 0;
    }
    out.identifiers_.resize(next);
    for (const Hit& hit : hits) {
      if (hit.identifier == 0) continue;
      Delivery& d = items[hit.delivery];
      out.identifiers_[d.identifiers_begin + d.identifiers_count++] = hit.identifier;
    }
  }
};

// A session's subscription as the session knows it, with where it lives in the tree.
struct SessionFilter {
  SubscriptionOptions options;
  std::uint32_t identifier;
  RouterNode* node;
  SharedGroup* group;    // null for a plain subscription
  std::size_t position;  // index in node->subscribers, for a plain one
};

// Every filter of one session, so that ending a session touches only its own.
struct SessionIndex {
  std::unordered_map<std::string, SessionFilter, StringHash, std::equal_to<>> filters;
  std::size_t plain = 0;
};

}  // namespace mqtt::core::detail::router

namespace mqtt::core {

using detail::router::Edge;
using detail::router::Matcher;
using detail::router::MergeScratch;
using detail::router::RouterNode;
using detail::router::SessionFilter;
using detail::router::SessionIndex;
using detail::router::SharedGroup;
using detail::router::SharedMember;
using detail::router::Subscriber;

struct TopicTree::State {
  mutable ReadMostlyMutex mutex;
  RouterNode root;
  std::unordered_map<SessionId, SessionIndex> sessions;
  std::size_t subscription_count = 0;
  std::size_t node_count = 0;

  RouterNode* add_child(RouterNode& parent, Edge edge) {
    auto child = std::make_unique<RouterNode>();
    child->parent = &parent;
    child->edge = edge;
    ++node_count;
    RouterNode* raw = child.get();
    if (edge == Edge::plus) {
      parent.plus = std::move(child);
    } else {
      parent.hash = std::move(child);
    }
    return raw;
  }

  RouterNode& node_for(std::string_view filter) {
    RouterNode* node = &root;
    for (std::size_t pos = 0; pos != std::string_view::npos;) {
      detail::Level level = detail::level_at(filter, pos);
      pos = level.next;
      if (level.text == "+") {
        node = node->plus ? node->plus.get() : add_child(*node, Edge::plus);
      } else if (level.text == "#") {
        node = node->hash ? node->hash.get() : add_child(*node, Edge::hash);
      } else {
        std::size_t hash = detail::level_hash(level.text);
        RouterNode* child = node->children.find(level.text, hash);
        if (child == nullptr) {
          auto created = std::make_unique<RouterNode>();
          created->parent = node;
          created->edge = Edge::literal;
          created->level = level.text;
          created->level_hash = hash;
          child = node->children.insert(std::move(created));
          ++node_count;
        }
        node = child;
      }
    }
    return *node;
  }

  // Frees `node` and its ancestors while nothing needs them.
  void prune(RouterNode* node) {
    while (node->edge != Edge::root && node->unused()) {
      RouterNode* parent = node->parent;
      switch (node->edge) {
        case Edge::plus: parent->plus.reset(); break;
        case Edge::hash: parent->hash.reset(); break;
        default: parent->children.erase(node); break;
      }
      --node_count;
      node = parent;
    }
  }

  // Up to this many plain subscriptions per session, which of them overlap
  // is tracked pair by pair; beyond it, all of them are merged on every match
  // (checking each new filter against all the others would cost more).
  static constexpr std::size_t exact_overlap_limit = 32;

  static Subscriber& subscriber_of(const SessionFilter& entry) { return entry.node->subscribers[entry.position]; }

  // Whether the session's new plain subscription to `filter` (counted in
  // index.plain, not yet in index.filters) needs merging; marks the others
  // it overlaps.
  static bool mark_overlaps(const SessionIndex& index, std::string_view filter) {
    if (index.plain > exact_overlap_limit) {
      if (index.plain == exact_overlap_limit + 1) {
        for (const auto& [other, entry] : index.filters) {
          if (entry.group == nullptr) subscriber_of(entry).overlaps = true;
        }
      }
      return true;
    }
    bool any = false;
    for (const auto& [other, entry] : index.filters) {
      if (entry.group == nullptr && filters_overlap(filter, other)) {
        subscriber_of(entry).overlaps = true;
        any = true;
      }
    }
    return any;
  }

  // Recomputes which of the session's plain subscriptions overlap, after
  // one of them left; quadratic, so only within exact_overlap_limit.
  static void recompute_overlaps(const SessionIndex& index) {
    for (const auto& [filter, entry] : index.filters) {
      if (entry.group != nullptr) continue;
      bool any = false;
      for (const auto& [other, other_entry] : index.filters) {
        if (other_entry.group == nullptr && &other_entry != &entry && filters_overlap(filter, other)) {
          any = true;
          break;
        }
      }
      subscriber_of(entry).overlaps = any;
    }
  }

  // Takes the subscription out of the tree; the caller erases it from the index.
  void remove(SessionId session, SessionIndex& index, std::string_view filter, const SessionFilter& entry) {
    RouterNode* node = entry.node;
    if (entry.group != nullptr) {
      auto& members = entry.group->members;
      auto member = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.session == session; });
      *member = members.back();
      members.pop_back();
      if (members.empty()) {
        auto& groups = node->groups;
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.get() == entry.group; });
        *group = std::move(groups.back());
        groups.pop_back();
      }
    } else {
      auto& subscribers = node->subscribers;
      if (entry.position + 1 != subscribers.size()) {
        // Swap-remove; the moved subscriber is another session's subscription to the same filter.
        subscribers[entry.position] = subscribers.back();
        sessions.find(subscribers[entry.position].session)->second.filters.find(filter)->second.position =
            entry.position;
      }
      subscribers.pop_back();
      --index.plain;
    }
    --subscription_count;
    prune(node);
  }
};

TopicTree::TopicTree() : state_(std::make_unique<State>()) {}

TopicTree::~TopicTree() = default;

SubscribeResult TopicTree::subscribe(SessionId session, std::string_view filter, SubscriptionOptions options,
                                     std::optional<std::uint32_t> identifier) {
  std::uint32_t id = identifier.value_or(0);
  std::unique_lock lock(state_->mutex);
  SessionIndex& index = state_->sessions[session];

  if (auto it = index.filters.find(filter); it != index.filters.end()) {
    SessionFilter& entry = it->second;
    entry.options = options;
    entry.identifier = id;
    if (entry.group != nullptr) {
      for (auto& m : entry.group->members) {
        if (m.session == session) m = SharedMember{session, id, options.qos, options.retain_as_published};
      }
    } else {
      auto& s = entry.node->subscribers[entry.position];
      s.identifier = id;
      s.qos = options.qos;
      s.no_local = options.no_local;
      s.retain_as_published = options.retain_as_published;
    }
    return SubscribeResult::replaced;
  }

  std::optional<SharedFilter> shared = split_shared(filter);
  RouterNode& node = state_->node_for(shared ? shared->filter : filter);
  SessionFilter entry{options, id, &node, nullptr, 0};
  if (shared) {
    auto group =
        std::find_if(node.groups.begin(), node.groups.end(), [&](const auto& g) { return g->name == shared->group; });
    if (group == node.groups.end()) {
      auto created = std::make_unique<SharedGroup>();
      created->name = shared->group;
      node.groups.push_back(std::move(created));
      group = std::prev(node.groups.end());
    }
    (*group)->members.push_back(SharedMember{session, id, options.qos, options.retain_as_published});
    entry.group = group->get();
  } else {
    ++index.plain;
    bool overlaps = State::mark_overlaps(index, filter);
    entry.position = node.subscribers.size();
    node.subscribers.push_back(
        Subscriber{session, id, options.qos, options.no_local, options.retain_as_published, overlaps});
  }
  index.filters.emplace(std::string(filter), entry);
  ++state_->subscription_count;
  return SubscribeResult::created;
}

bool TopicTree::unsubscribe(SessionId session, std::string_view filter) {
  std::unique_lock lock(state_->mutex);
  auto sit = state_->sessions.find(session);
  if (sit == state_->sessions.end()) return false;
  SessionIndex& index = sit->second;
  auto it = index.filters.find(filter);
  if (it == index.filters.end()) return false;
  bool was_overlapping = it->second.group == nullptr && State::subscriber_of(it->second).overlaps;
  state_->remove(session, index, it->first, it->second);
  index.filters.erase(it);
  if (was_overlapping && index.plain <= State::exact_overlap_limit) State::recompute_overlaps(index);
  if (index.filters.empty()) state_->sessions.erase(sit);
  return true;
}

void TopicTree::unsubscribe_all(SessionId session) {
  std::unique_lock lock(state_->mutex);
  auto sit = state_->sessions.find(session);
  if (sit == state_->sessions.end()) return;
  for (const auto& [filter, entry] : sit->second.filters) state_->remove(session, sit->second, filter, entry);
  state_->sessions.erase(sit);
}

std::vector<Subscription> TopicTree::subscriptions_of(SessionId session) const {
  std::shared_lock lock(state_->mutex);
  std::vector<Subscription> out;
  auto sit = state_->sessions.find(session);
  if (sit == state_->sessions.end()) return out;
  out.reserve(sit->second.filters.size());
  for (const auto& [filter, entry] : sit->second.filters) {
    std::optional<std::uint32_t> identifier;
    if (entry.identifier != 0) identifier = entry.identifier;
    out.push_back(Subscription{filter, entry.options, identifier});
  }
  return out;
}

void TopicTree::match(std::string_view topic, SessionId publisher, Deliveries& out) const {
  thread_local MergeScratch scratch;
  out.clear();
  scratch.hits.clear();
  Matcher matcher{publisher, out, scratch};
  {
    std::shared_lock lock(state_->mutex);
    matcher.walk(state_->root, topic, 0, true);
  }
  matcher.merge_overlapping();
}

std::size_t TopicTree::subscription_count() const {
  std::shared_lock lock(state_->mutex);
  return state_->subscription_count;
}

std::size_t TopicTree::node_count() const {
  std::shared_lock lock(state_->mutex);
  return state_->node_count;
}

}  // namespace mqtt::core
