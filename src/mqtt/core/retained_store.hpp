#pragma once
// The retained messages: at most one per topic name, handed to a new
// subscription whose filter matches the name.
//
// `Message` is whatever the caller retains, copied in and out; make it a
// shared handle (e.g. std::shared_ptr<const Publish>) so that delivering a
// retained message to many subscribers copies no payload.
//
// Topic names and filters are taken as valid (see topic_filter.hpp). Every
// walk over the levels iterates, so a topic of any depth needs no more stack
// than a shallow one.
//
// Bounded by count and by bytes: a message counts the size its caller gives
// plus, per level of its topic, what a level of the tree costs, as if no
// other topic shared them (an upper bound: a deep topic costs its levels).

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mqtt/core/child_table.hpp"
#include "mqtt/core/read_mostly_mutex.hpp"
#include "mqtt/core/topic_filter.hpp"

namespace mqtt::core {

template <class Message>
class RetainedStore {
 public:
  // What the store may hold; 0: no limit.
  struct Limits {
    std::size_t max_messages = 0;
    std::size_t max_bytes = 0;
  };

  RetainedStore() = default;
  explicit RetainedStore(Limits limits) : limits_(limits) {}
  RetainedStore(const RetainedStore&) = delete;
  RetainedStore& operator=(const RetainedStore&) = delete;

  ~RetainedStore() {
    // Deepest levels first, each freed once it has no children: freeing the
    // root with all below it would recurse once per level.
    std::vector<Node*> nodes;
    std::vector<Node*> stack{&root_};
    while (!stack.empty()) {
      Node* node = stack.back();
      stack.pop_back();
      if (node != &root_) nodes.push_back(node);
      node->children.for_each([&](const Node& child) { stack.push_back(const_cast<Node*>(&child)); });
    }
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) (*it)->parent->children.erase(*it);
  }

  // Makes `message` the retained message of `topic`, replacing the previous
  // one [MQTT-3.3.1-5], and counts `size` bytes for it. Refused (false,
  // nothing changed) when a new topic would pass the message limit, or the
  // bytes would pass theirs and grow; replacing a message by one no larger
  // always succeeds. A PUBLISH with RETAIN and an empty payload is not
  // stored but clears the topic [MQTT-3.3.1-6, 3.3.1-7]: call clear() for
  // it. Thread-safe.
  bool set(std::string_view topic, Message message, std::size_t size = 0) {
    const std::size_t cost = size + level_count(topic) * level_cost;
    std::unique_lock lock(mutex_);
    Node* node = find_node(topic);
    if (node != nullptr && node->message) {
      const std::size_t old = node->size;
      if (cost > old && limits_.max_bytes != 0 && cost - old > room(bytes_, limits_.max_bytes)) return false;
      bytes_ = bytes_ - old + cost;
    } else {
      if (limits_.max_messages != 0 && size_ >= limits_.max_messages) return false;
      if (limits_.max_bytes != 0 && cost > room(bytes_, limits_.max_bytes)) return false;
      if (node == nullptr) node = make_node(topic);
      ++size_;
      bytes_ += cost;
    }
    node->size = cost;
    // The replaced message is freed after unlocking: it may hold a large payload.
    std::optional<Message> previous = std::exchange(node->message, std::move(message));
    lock.unlock();
    return true;
  }

  // Removes the retained message of `topic`; false when there was none.
  // Thread-safe.
  bool clear(std::string_view topic) {
    std::unique_lock lock(mutex_);
    Node* node = find_node(topic);
    if (node == nullptr || !node->message) return false;
    std::optional<Message> previous = std::exchange(node->message, std::nullopt);
    --size_;
    bytes_ -= node->size;
    node->size = 0;
    // Free the levels no other retained topic needs.
    while (node != &root_ && !node->message && node->children.empty()) {
      Node* parent = node->parent;
      parent->children.erase(node);
      node = parent;
    }
    lock.unlock();
    return true;
  }

  // Appends to `out` every retained message whose topic matches the plain
  // (non-shared) filter `filter`, with the same rules as routing, including
  // [MQTT-4.7.2-1] for topics starting with `$`. Thread-safe.
  void match(std::string_view filter, std::vector<Message>& out) const {
    std::shared_lock lock(mutex_);
    // Each entry: a node reached, and where the filter's next level starts
    // there (npos when all its levels led to the node).
    struct Step {
      const Node* node;
      std::size_t pos;
    };
    std::vector<Step> steps{{&root_, 0}};
    while (!steps.empty()) {
      const Step step = steps.back();
      steps.pop_back();
      const Node& node = *step.node;
      const bool at_root = &node == &root_;
      if (step.pos == std::string_view::npos) {
        if (node.message) out.push_back(*node.message);
        continue;
      }
      detail::Level level = detail::level_at(filter, step.pos);
      if (level.text == "#") {
        // The parent level too: "sport/#" matches "sport".
        collect_all(node, at_root, out);
      } else if (level.text == "+") {
        node.children.for_each([&](const Node& child) {
          if (!at_root || !detail::is_dollar_level(child.level)) steps.push_back({&child, level.next});
        });
      } else if (const Node* child = node.children.find(level.text, detail::level_hash(level.text))) {
        steps.push_back({child, level.next});
      }
    }
  }

  // The number of retained messages. Thread-safe.
  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return size_;
  }

  // The bytes counted for them. Thread-safe.
  std::size_t bytes() const {
    std::shared_lock lock(mutex_);
    return bytes_;
  }

 private:
  struct Node {
    Node* parent = nullptr;
    std::string level;  // this node's name in parent->children
    std::size_t level_hash = 0;
    std::size_t size = 0;  // counted for message
    detail::ChildTable<Node> children;
    std::optional<Message> message;
  };

  // What one level of a stored topic costs: its node and, at the table's
  // highest load, two slots of its parent's table.
  static constexpr std::size_t level_cost = sizeof(Node) + 2 * (sizeof(std::size_t) + sizeof(void*));

  static std::size_t level_count(std::string_view topic) {
    return static_cast<std::size_t>(std::count(topic.begin(), topic.end(), '/')) + 1;
  }

  static std::size_t room(std::size_t used, std::size_t limit) { return used >= limit ? 0 : limit - used; }

  // The node of `topic`, or null when no stored topic passes through it.
  Node* find_node(std::string_view topic) {
    Node* node = &root_;
    for (std::size_t pos = 0; pos != std::string_view::npos;) {
      detail::Level level = detail::level_at(topic, pos);
      pos = level.next;
      node = node->children.find(level.text, detail::level_hash(level.text));
      if (node == nullptr) return nullptr;
    }
    return node;
  }

  // The node of `topic`, made with the levels leading to it as needed.
  Node* make_node(std::string_view topic) {
    Node* node = &root_;
    for (std::size_t pos = 0; pos != std::string_view::npos;) {
      detail::Level level = detail::level_at(topic, pos);
      pos = level.next;
      std::size_t hash = detail::level_hash(level.text);
      Node* child = node->children.find(level.text, hash);
      if (child == nullptr) {
        auto created = std::make_unique<Node>();
        created->parent = node;
        created->level = level.text;
        created->level_hash = hash;
        child = node->children.insert(std::move(created));
      }
      node = child;
    }
    return node;
  }

  // Every message at and below `node`; below the root, `$` topics are left out.
  static void collect_all(const Node& from, bool at_root, std::vector<Message>& out) {
    std::vector<const Node*> stack{&from};
    while (!stack.empty()) {
      const Node* node = stack.back();
      stack.pop_back();
      if (node->message) out.push_back(*node->message);
      const bool root = at_root && node == &from;
      node->children.for_each([&](const Node& child) {
        if (!root || !detail::is_dollar_level(child.level)) stack.push_back(&child);
      });
    }
  }

  const Limits limits_{};
  mutable ReadMostlyMutex mutex_;
  Node root_;
  std::size_t size_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace mqtt::core
