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
  std::uint32_t position;  // index in its node's groups
  // Whose turn is next; advanced by concurrent matches under the shared lock.
  mutable std::atomic<std::uint32_t> next{0};
};

using GroupsByName = std::unordered_map<std::string_view, SharedGroup*>;  // keys view SharedGroup::name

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
  // The groups by name while there are any: a client may make any number of
  // groups on one filter, so finding one must not walk them.
  std::unique_ptr<GroupsByName> groups_by_name;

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

// A wildcard branch of the walk still to visit: `node` with the topic's
// levels from `pos` on.
struct Branch {
  const RouterNode* node;
  std::size_t pos;
};

// Per-thread buffers of the walk and the merge, kept between matches.
struct MergeScratch {
  std::vector<Branch> branches;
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

  // Collects every subscription matching `topic` below `root`. Iterative, so
  // that a topic of any number of levels cannot exhaust the stack: the
  // literal child is followed at once and `+` branches wait in the scratch.
  void walk(const RouterNode& root, std::string_view topic) {
    std::vector<Branch>& branches = scratch.branches;
    branches.clear();
    const RouterNode* node = &root;
    std::size_t pos = 0;  // where the topic's next level starts, or end_of_levels
    for (;;) {
      if (pos == end_of_levels) {
        collect(*node);
        // "sport/#" also matches "sport".
        if (node->hash) collect(*node->hash);
      } else {
        Level level = level_at(topic, pos);
        // [MQTT-4.7.2-1] a topic starting with `$` is not matched by a filter starting with a wildcard.
        if (node != &root || !is_dollar_level(level.text)) {
          if (node->hash) collect(*node->hash);
          if (node->plus) branches.push_back(Branch{node->plus.get(), level.next});
        }
        if (const RouterNode* child = node->literal_child(level.text)) {
          node = child;
          pos = level.next;
          continue;
        }
      }
      if (branches.empty()) return;
      node = branches.back().node;
      pos = branches.back().pos;
      branches.pop_back();
    }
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
  SharedGroup* group;      // null for a plain subscription
  std::size_t position;    // index in node->subscribers, or in group->members
  std::size_t plain_slot;  // index in SessionIndex::plain, for a plain one
};

using SessionFilters = std::unordered_map<std::string, SessionFilter, StringHash, std::equal_to<>>;

// Every filter of one session, so that ending a session touches only its own.
struct SessionIndex {
  SessionFilters filters;
  // The plain ones among them (map elements stay put), so that tracking
  // overlaps never walks the session's shared subscriptions.
  std::vector<SessionFilters::value_type*> plain;
  std::size_t levels = 0;  // of all the filters
};

std::size_t level_count(std::string_view filter) {
  return 1 + static_cast<std::size_t>(std::count(filter.begin(), filter.end(), '/'));
}

// Whether the session, holding `filters` of `levels` levels in all, may add
// a filter of `more` levels.
bool within(const SessionLimits& limits, std::size_t filters, std::size_t levels, std::size_t more) {
  return (limits.filters == 0 || filters < limits.filters) && (limits.levels == 0 || levels + more <= limits.levels);
}

}  // namespace mqtt::core::detail::router

namespace mqtt::core {

using detail::router::Edge;
using detail::router::GroupsByName;
using detail::router::Matcher;
using detail::router::MergeScratch;
using detail::router::RouterNode;
using detail::router::SessionFilter;
using detail::router::SessionFilters;
using detail::router::SessionIndex;
using detail::router::SharedGroup;
using detail::router::SharedMember;
using detail::router::Subscriber;

namespace {
// Changes made per hold of the exclusive lock when a session drops many
// subscriptions at once, and filters looked up per hold of the shared lock:
// publishers (and a waiting writer) get in between batches, so one session's
// long UNSUBSCRIBE or departure does not stall routing.
constexpr std::size_t removals_per_hold = 64;
constexpr std::size_t lookups_per_hold = 256;
}  // namespace

struct TopicTree::State {
  mutable ReadMostlyMutex mutex;
  RouterNode root;
  std::unordered_map<SessionId, SessionIndex> sessions;
  std::size_t subscription_count = 0;
  std::size_t node_count = 0;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Frees the tree level by level: a filter may have any number of levels,
  // and the nodes' own destructors would recurse once per level.
  ~State() {
    std::vector<std::unique_ptr<RouterNode>> doomed;
    auto detach = [&](RouterNode& node) {
      if (node.plus) doomed.push_back(std::move(node.plus));
      if (node.hash) doomed.push_back(std::move(node.hash));
      node.children.take_all(doomed);
    };
    detach(root);
    while (!doomed.empty()) {
      std::unique_ptr<RouterNode> node = std::move(doomed.back());
      doomed.pop_back();
      detach(*node);
    }
  }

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

  // The group `name` at `node`, made when there is none.
  static SharedGroup& group_at(RouterNode& node, std::string_view name) {
    if (!node.groups_by_name) node.groups_by_name = std::make_unique<GroupsByName>();
    if (auto it = node.groups_by_name->find(name); it != node.groups_by_name->end()) return *it->second;
    auto created = std::make_unique<SharedGroup>();
    created->name = name;
    created->position = static_cast<std::uint32_t>(node.groups.size());
    SharedGroup& group = *created;
    node.groups.push_back(std::move(created));
    node.groups_by_name->emplace(group.name, &group);
    return group;
  }

  // Frees `group`, whose last member has left `node`.
  static void remove_group(RouterNode& node, SharedGroup& group) {
    node.groups_by_name->erase(group.name);
    auto& groups = node.groups;
    const std::uint32_t at = group.position;
    if (at + 1 != groups.size()) {
      groups[at] = std::move(groups.back());
      groups[at]->position = at;
    }
    groups.pop_back();
    if (groups.empty()) node.groups_by_name.reset();
  }

  // Up to this many plain subscriptions per session, which of them overlap
  // is tracked pair by pair; beyond it, all of them are merged on every match
  // (checking each new filter against all the others would cost more).
  static constexpr std::size_t exact_overlap_limit = 32;

  static Subscriber& subscriber_of(const SessionFilter& entry) { return entry.node->subscribers[entry.position]; }

  // Whether the session's new plain subscription to `filter` (not yet in
  // index.plain) needs merging; marks the others it overlaps.
  static bool mark_overlaps(const SessionIndex& index, std::string_view filter) {
    if (index.plain.size() + 1 > exact_overlap_limit) {
      if (index.plain.size() == exact_overlap_limit) {
        for (const auto* other : index.plain) subscriber_of(other->second).overlaps = true;
      }
      return true;
    }
    bool any = false;
    for (const auto* other : index.plain) {
      if (filters_overlap(filter, other->first)) {
        subscriber_of(other->second).overlaps = true;
        any = true;
      }
    }
    return any;
  }

  // Recomputes which of the session's plain subscriptions overlap, after
  // one of them left; quadratic, so only within exact_overlap_limit.
  static void recompute_overlaps(const SessionIndex& index) {
    for (const auto* one : index.plain) {
      bool any = false;
      for (const auto* other : index.plain) {
        if (other != one && filters_overlap(one->first, other->first)) {
          any = true;
          break;
        }
      }
      subscriber_of(one->second).overlaps = any;
    }
  }

  // Takes the subscription out of the tree and index.plain; the caller
  // erases it from index.filters.
  void remove(SessionIndex& index, std::string_view filter, const SessionFilter& entry) {
    RouterNode* node = entry.node;
    // Swap-remove from the node; the moved element is another session's
    // subscription to the same filter, whose index learns its new place.
    auto swap_remove = [&](auto& elements) {
      if (entry.position + 1 != elements.size()) {
        elements[entry.position] = elements.back();
        sessions.find(elements[entry.position].session)->second.filters.find(filter)->second.position =
            entry.position;
      }
      elements.pop_back();
    };
    if (entry.group != nullptr) {
      swap_remove(entry.group->members);
      if (entry.group->members.empty()) remove_group(*node, *entry.group);
    } else {
      swap_remove(node->subscribers);
      if (entry.plain_slot + 1 != index.plain.size()) {
        index.plain[entry.plain_slot] = index.plain.back();
        index.plain[entry.plain_slot]->second.plain_slot = entry.plain_slot;
      }
      index.plain.pop_back();
    }
    index.levels -= detail::router::level_count(filter);
    --subscription_count;
    prune(node);
  }

  // Removes the session's subscription to `filter`; false when it had none.
  bool remove_filter(SessionId session, std::string_view filter) {
    auto sit = sessions.find(session);
    if (sit == sessions.end()) return false;
    SessionIndex& index = sit->second;
    auto it = index.filters.find(filter);
    if (it == index.filters.end()) return false;
    bool was_overlapping = it->second.group == nullptr && subscriber_of(it->second).overlaps;
    remove(index, it->first, it->second);
    index.filters.erase(it);
    if (was_overlapping && index.plain.size() <= exact_overlap_limit) recompute_overlaps(index);
    if (index.filters.empty()) sessions.erase(sit);
    return true;
  }
};

TopicTree::TopicTree() : state_(std::make_unique<State>()) {}

TopicTree::~TopicTree() = default;

SubscribeResult TopicTree::subscribe(SessionId session, std::string_view filter, SubscriptionOptions options,
                                     std::optional<std::uint32_t> identifier, SessionLimits limits) {
  std::uint32_t id = identifier.value_or(0);
  const std::size_t levels = detail::router::level_count(filter);
  // Most refusals and repeats change nothing: answer those under the shared lock.
  {
    std::shared_lock lock(state_->mutex);
    auto sit = state_->sessions.find(session);
    if (sit == state_->sessions.end()) {
      if (!detail::router::within(limits, 0, 0, levels)) return SubscribeResult::over_limit;
    } else {
      const SessionIndex& index = sit->second;
      if (auto it = index.filters.find(filter); it != index.filters.end()) {
        if (it->second.options == options && it->second.identifier == id) return SubscribeResult::replaced;
      } else if (!detail::router::within(limits, index.filters.size(), index.levels, levels)) {
        return SubscribeResult::over_limit;
      }
    }
  }

  std::unique_lock lock(state_->mutex);
  SessionIndex& index = state_->sessions[session];

  if (auto it = index.filters.find(filter); it != index.filters.end()) {
    SessionFilter& entry = it->second;
    entry.options = options;
    entry.identifier = id;
    if (entry.group != nullptr) {
      entry.group->members[entry.position] = SharedMember{session, id, options.qos, options.retain_as_published};
    } else {
      auto& s = State::subscriber_of(entry);
      s.identifier = id;
      s.qos = options.qos;
      s.no_local = options.no_local;
      s.retain_as_published = options.retain_as_published;
    }
    return SubscribeResult::replaced;
  }
  // Checked again: another thread may have subscribed for the session since.
  if (!detail::router::within(limits, index.filters.size(), index.levels, levels)) {
    if (index.filters.empty()) state_->sessions.erase(session);
    return SubscribeResult::over_limit;
  }
  index.levels += levels;

  std::optional<SharedFilter> shared = split_shared(filter);
  RouterNode& node = state_->node_for(shared ? shared->filter : filter);
  SessionFilter entry{options, id, &node, nullptr, 0, 0};
  if (shared) {
    SharedGroup& group = State::group_at(node, shared->group);
    entry.group = &group;
    entry.position = group.members.size();
    group.members.push_back(SharedMember{session, id, options.qos, options.retain_as_published});
    index.filters.emplace(std::string(filter), entry);
  } else {
    bool overlaps = State::mark_overlaps(index, filter);
    entry.position = node.subscribers.size();
    entry.plain_slot = index.plain.size();
    node.subscribers.push_back(
        Subscriber{session, id, options.qos, options.no_local, options.retain_as_published, overlaps});
    index.plain.push_back(&*index.filters.emplace(std::string(filter), entry).first);
  }
  ++state_->subscription_count;
  return SubscribeResult::created;
}

bool TopicTree::unsubscribe(SessionId session, std::string_view filter) {
  {
    std::shared_lock lock(state_->mutex);
    auto sit = state_->sessions.find(session);
    if (sit == state_->sessions.end() || !sit->second.filters.contains(filter)) return false;
  }
  std::unique_lock lock(state_->mutex);
  return state_->remove_filter(session, filter);
}

std::vector<bool> TopicTree::unsubscribe(SessionId session, std::span<const std::string_view> filters) {
  std::vector<bool> removed(filters.size(), false);
  std::vector<std::size_t> held;
  for (std::size_t begin = 0; begin < filters.size(); begin += lookups_per_hold) {
    std::shared_lock lock(state_->mutex);
    auto sit = state_->sessions.find(session);
    if (sit == state_->sessions.end()) break;
    for (std::size_t i = begin; i < std::min(filters.size(), begin + lookups_per_hold); ++i) {
      if (sit->second.filters.contains(filters[i])) held.push_back(i);
    }
  }
  for (std::size_t begin = 0; begin < held.size(); begin += removals_per_hold) {
    std::unique_lock lock(state_->mutex);
    for (std::size_t k = begin; k < std::min(held.size(), begin + removals_per_hold); ++k) {
      // Looked up again: the list may name a filter twice, and only the first removes it.
      removed[held[k]] = state_->remove_filter(session, filters[held[k]]);
    }
  }
  return removed;
}

void TopicTree::unsubscribe_all(SessionId session) {
  {
    std::shared_lock lock(state_->mutex);
    if (!state_->sessions.contains(session)) return;
  }
  for (;;) {
    std::unique_lock lock(state_->mutex);
    auto sit = state_->sessions.find(session);
    if (sit == state_->sessions.end()) return;
    SessionIndex& index = sit->second;
    // Overlap marks left on the remaining ones between batches are only
    // conservative: a match merges them needlessly, never wrongly.
    for (std::size_t n = 0; n < removals_per_hold && !index.filters.empty(); ++n) {
      auto it = index.filters.begin();
      state_->remove(index, it->first, it->second);
      index.filters.erase(it);
    }
    if (index.filters.empty()) {
      state_->sessions.erase(sit);
      return;
    }
  }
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
    matcher.walk(state_->root, topic);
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
