#include "mqtt/engine/stats.hpp"

namespace mqtt {

Stats::Slot& Stats::slot() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % slot_count;
  return slots_[index];
}

void Stats::add_listener(std::string name, std::weak_ptr<const std::atomic<std::size_t>> count) {
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(listeners_, [](const auto& entry) { return entry.second.expired(); });
  listeners_.emplace_back(std::move(name), std::move(count));
}

StatsSnapshot Stats::snapshot() const {
  StatsSnapshot out;
  const auto sum = [](auto& into, const auto& from) {
    for (std::size_t i = 0; i < into.size(); ++i) into[i] += from[i].load(std::memory_order_relaxed);
  };
  for (const Slot& s : slots_) {
    sum(out.connects, s.connects);
    sum(out.received_by_qos, s.received);
    sum(out.sent_by_qos, s.sent);
    sum(out.dropped, s.dropped);
    out.bytes_received += s.bytes_received.load(std::memory_order_relaxed);
    out.bytes_sent += s.bytes_sent.load(std::memory_order_relaxed);
  }
  std::lock_guard lock(listeners_mutex_);
  for (const auto& [name, weak] : listeners_) {
    if (const auto count = weak.lock()) out.connections.emplace_back(name, count->load(std::memory_order_relaxed));
  }
  return out;
}

}  // namespace mqtt
