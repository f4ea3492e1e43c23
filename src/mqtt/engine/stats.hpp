#pragma once
// The engine's own counters, for whoever watches it: connects by outcome,
// PUBLISH packets in and out by QoS, messages dropped by reason, bytes on
// the wire, and the open connections of each listener. The engine counts;
// the application reads a snapshot and names and exports the figures.
//
// Counting is on the message path, so it takes no lock: each thread adds to
// a slot of its own (relaxed atomics on a cache line of their own), and a
// snapshot sums the slots.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mqtt/codec/packets.hpp"

namespace mqtt {

// How a CONNECT ended.
enum class ConnectResult : std::uint8_t {
  accepted,
  bad_credentials,  // refused: bad user name or password
  not_authorized,   // refused by the authentication hook, or at attachment
  overloaded,       // refused: the host is overloaded (server busy / unavailable)
  refused_other,    // refused for anything else: version, client id, malformed
};
inline constexpr std::size_t connect_result_count = 5;

// Why a message was not delivered, or not taken in.
enum class DropReason : std::uint8_t {
  queue_full,      // a subscriber's queue or all queues together at their bound
  expired,         // queued longer than its expiry
  not_authorized,  // a PUBLISH the publish hook refused
  too_large,       // larger than the subscriber's Maximum Packet Size
  other,           // any other PUBLISH not routed (quota, retained bound)
};
inline constexpr std::size_t drop_reason_count = 5;

// Counter values since the engine started, summed over threads.
struct StatsSnapshot {
  std::array<std::uint64_t, connect_result_count> connects{};
  std::array<std::uint64_t, 3> received_by_qos{};  // PUBLISH packets from clients
  std::array<std::uint64_t, 3> sent_by_qos{};      // PUBLISH packets to clients
  std::array<std::uint64_t, drop_reason_count> dropped{};
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
  // Open connections (handshaking ones included) of each running listener,
  // by its name, in the order the listeners were added.
  std::vector<std::pair<std::string, std::size_t>> connections;
};

class Stats {
 public:
  Stats() = default;
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  // Adders: lock-free, callable from any thread.
  void connect(ConnectResult result) { add(slot().connects[static_cast<std::size_t>(result)], 1); }
  void received(codec::QoS qos) { add(slot().received[qos_index(qos)], 1); }
  void sent(codec::QoS qos) { add(slot().sent[qos_index(qos)], 1); }
  void dropped(DropReason reason, std::uint64_t count = 1) {
    add(slot().dropped[static_cast<std::size_t>(reason)], count);
  }
  void bytes_received(std::uint64_t n) { add(slot().bytes_received, n); }
  void bytes_sent(std::uint64_t n) { add(slot().bytes_sent, n); }

  // Makes the open connections of a listener part of the snapshot while the
  // counter lives; `count` is the listener's own gauge. Thread-safe.
  void add_listener(std::string name, std::weak_ptr<const std::atomic<std::size_t>> count);

  // The counters summed over threads; each value is exact at some moment
  // during the call, not all at one moment. Thread-safe.
  StatsSnapshot snapshot() const;

 private:
  static constexpr std::size_t slot_count = 16;

  struct alignas(64) Slot {
    std::array<std::atomic<std::uint64_t>, connect_result_count> connects{};
    std::array<std::atomic<std::uint64_t>, 3> received{};
    std::array<std::atomic<std::uint64_t>, 3> sent{};
    std::array<std::atomic<std::uint64_t>, drop_reason_count> dropped{};
    std::atomic<std::uint64_t> bytes_received{0};
    std::atomic<std::uint64_t> bytes_sent{0};
  };

  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
  static std::size_t qos_index(codec::QoS qos) { return static_cast<std::size_t>(qos) % 3; }
  // The calling thread's slot: threads take slots in turn, so the first
  // slot_count threads never share one.
  Slot& slot();

  std::array<Slot, slot_count> slots_{};
  mutable std::mutex listeners_mutex_;
  std::vector<std::pair<std::string, std::weak_ptr<const std::atomic<std::size_t>>>> listeners_;
};

}  // namespace mqtt
