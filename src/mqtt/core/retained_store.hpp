#pragma once
// The retained messages: at most one per topic name, handed to a new
// subscription whose filter matches the name.
//
// `Message` is whatever the caller retains, copied in and out; make it a
// shared handle (e.g. std::shared_ptr<const Publish>) so that delivering a
// retained message to many subscribers copies no payload.
//
// Topic names and filters are taken as valid (see topic_filter.hpp).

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
  RetainedStore() = default;
  RetainedStore(const RetainedStore&) = delete;
  RetainedStore& operator=(const RetainedStore&) = delete;

  // Makes `message` the retained message of `topic`, replacing the previous
  // one [MQTT-3.3.1-5]. A PUBLISH with RETAIN and an empty payload is not
  // stored but clears the topic [MQTT-3.3.1-6, 3.3.1-7]: call clear() for it.
  // Thread-safe.
  void set(std::string_view topic, Message message) {
    std::unique_lock lock(mutex_);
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
    if (!node->message) ++size_;
    // The replaced message is freed after unlocking: it may hold a large payload.
    std::optional<Message> previous = std::exchange(node->message, std::move(message));
    lock.unlock();
  }

  // Removes the retained message of `topic`; false when there was none.
  // Thread-safe.
  bool clear(std::string_view topic) {
    std::unique_lock lock(mutex_);
    Node* node = &root_;
    for (std::size_t pos = 0; pos != std::string_view::npos;) {
      detail::Level level = detail::level_at(topic, pos);
      pos = level.next;
      node = node->children.find(level.text, detail::level_hash(level.text));
      if (node == nullptr) return false;
    }
    if (!node->message) return false;
    std::optional<Message> previous = std::exchange(node->message, std::nullopt);
    --size_;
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
    walk(root_, filter, 0, true, out);
  }

  // The number of retained messages. Thread-safe.
  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return size_;
  }

 private:
  struct Node {
    Node* parent = nullptr;
    std::string level;  // this node's name in parent->children
    std::size_t level_hash = 0;
    detail::ChildTable<Node> children;
    std::optional<Message> message;
  };

  // Every message at and below `node`; below the root, `$` topics are left out.
  static void collect_all(const Node& node, bool at_root, std::vector<Message>& out) {
    if (node.message) out.push_back(*node.message);
    node.children.for_each([&](const Node& child) {
      if (!at_root || !detail::is_dollar_level(child.level)) collect_all(child, false, out);
    });
  }

  // `pos` is where the filter's next level starts, or npos when all its
  // levels led to `node`.
  static void walk(const Node& node, std::string_view filter, std::size_t pos, bool at_root,
                   std::vector<Message>& out) {
    if (pos == std::string_view::npos) {
      if (node.message) out.push_back(*node.message);
      return;
    }
    detail::Level level = detail::level_at(filter, pos);
    if (level.text == "#") {
      // The parent level too: "sport/#" matches "sport".
      collect_all(node, at_root, out);
    } else if (level.text == "+") {
      node.children.for_each([&](const Node& child) {
        if (!at_root || !detail::is_dollar_level(child.level)) walk(child, filter, level.next, false, out);
      });
    } else if (const Node* child = node.children.find(level.text, detail::level_hash(level.text))) {
      walk(*child, filter, level.next, false, out);
    }
  }

  mutable ReadMostlyMutex mutex_;
  Node root_;
  std::size_t size_ = 0;
};

}  // namespace mqtt::core
