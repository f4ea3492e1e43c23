#pragma once
// Sessions by the id the router knows them by, looked up once per delivery:
// sharded so that publishers on different cores rarely meet on one lock.
//
// An entry costs a pointer's slot in an open-addressing table, not a node of
// its own (a server keeps one per client): the table holds the sessions
// themselves and finds them by their own id. It does not own them: the
// registry keeps every indexed session alive and erases the entry before it
// lets go of it, and with() holds the shard while fn runs.

#include <array>
#include <boost/unordered/unordered_flat_set.hpp>
#include <functional>
#include <cstddef>
#include <mutex>
#include <shared_mutex>

#include "mqtt/engine/session.hpp"

namespace mqtt::engine {

class SessionIndex {
 public:
  void insert(Session& session) {
    Shard& shard = shard_of(session.id());
    std::unique_lock lock(shard.mutex);
    shard.sessions.erase(session.id());
    shard.sessions.insert(&session);
  }

  void erase(SessionId id) {
    Shard& shard = shard_of(id);
    std::unique_lock lock(shard.mutex);
    shard.sessions.erase(id);
  }

  // Calls fn(Session&) with the session `id` while it cannot be removed;
  // false when there is none. fn must not touch the index.
  template <class Fn>
  bool with(SessionId id, Fn&& fn) const {
    const Shard& shard = shard_of(id);
    std::shared_lock lock(shard.mutex);
    auto it = shard.sessions.find(id);
    if (it == shard.sessions.end()) return false;
    fn(**it);
    return true;
  }

 private:
  static constexpr std::size_t shard_count = 16;

  // Hashes and compares sessions by id, and an id with a session.
  struct ById {
    using is_transparent = void;
    static SessionId id(SessionId id) { return id; }
    static SessionId id(const Session* session) { return session->id(); }
    template <class A>
    std::size_t operator()(const A& a) const {
      return std::hash<SessionId>{}(id(a));
    }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return id(a) == id(b);
    }
  };

  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    boost::unordered_flat_set<Session*, ById, ById> sessions;
  };

  Shard& shard_of(SessionId id) { return shards_[id % shard_count]; }
  const Shard& shard_of(SessionId id) const { return shards_[id % shard_count]; }

  std::array<Shard, shard_count> shards_;
};

}  // namespace mqtt::engine
