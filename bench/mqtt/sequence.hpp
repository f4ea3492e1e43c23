#pragma once
// What one subscriber has seen of one publisher's numbered messages. MQTT
// keeps the order of one publisher's messages on a topic, so a number beyond
// the next expected one means the ones in between were lost, and a number
// below it is a duplicate or a late arrival; both are faults of the broker.

#include <cstdint>

namespace zarnic::mqtt_load {

class SequenceTracker {
 public:
  // Records one arrival. Numbers skipped over count as missing; a number
  // below the next expected one counts as out of order and changes nothing
  // else.
  void record(std::uint64_t sequence) {
    if (sequence < next_) {
      ++out_of_order_;
      return;
    }
    missing_ += sequence - next_;
    next_ = sequence + 1;
    ++received_;
  }

  // One past the highest number received: every message below it has either
  // arrived or been counted missing.
  std::uint64_t next() const { return next_; }
  std::uint64_t received() const { return received_; }
  std::uint64_t missing() const { return missing_; }
  std::uint64_t out_of_order() const { return out_of_order_; }

  // True when exactly the messages 0 .. published-1 arrived, each once, in
  // order.
  bool complete(std::uint64_t published) const {
    return next_ == published && received_ == published && out_of_order_ == 0;
  }

 private:
  std::uint64_t next_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t missing_ = 0;
  std::uint64_t out_of_order_ = 0;
};

}  // namespace zarnic::mqtt_load
