#pragma once
// With Nagle's algorithm on, the kernel holds a small write back for as long
// as the previous small segment is unacknowledged. Most receivers acknowledge
// a segment as soon as their application has read it, unless the segment
// looks like a full-sized one: then they wait for a second before answering,
// up to their delayed-acknowledgement timer (40 ms on Linux), and our next
// write waits with them. Linux decides "full-sized" from the segment lengths
// it has seen (tcp_measure_rcv_mss): a segment at least as long as its
// estimate of our segment size is full-sized but pushed, so answered at once;
// a shorter one of at least 536 bytes (524 of payload with timestamps) that
// is exactly as long as the segment just before it is taken to be the real
// segment size, and is not answered at once.
//
// Traffic of one message size makes such pairs all the time: a subscriber
// sent 100 messages of 85 bytes at once (8,500 bytes), then 64 (5,440, as
// the publisher's reader hands them on 64 at a time), then 64 again waits
// 40 ms for its acknowledgement, and so does everything after it. The guard
// keeps a copy of what the receiver has learnt from our segments and
// shortens by one byte a write that would be the second of such a pair; the
// byte follows in the next write.
//
// It holds only while each write leaves as one segment of its own: the
// transport sends with MSG_EOR, so the kernel never merges two writes into
// one segment, and sets TCP_NOTSENT_LOWAT so that it accepts a write only
// once the previous one is on the wire (what arrives meanwhile gathers into
// the next batch, as it would have gathered in the kernel).

#include <cstddef>
#include <cstdint>

namespace mqtt::net {

class DelayedAckGuard {
 public:
  // How many of `bytes` to write now so that the segment is acknowledged
  // without waiting: `bytes`, or one less.
  std::size_t allowed(std::size_t bytes) const { return would_wait(bytes) ? bytes - 1 : bytes; }

  // Records a segment of `bytes` sent.
  void sent(std::size_t bytes);

  // Whether the receiver would hold its acknowledgement of a segment of
  // `bytes` after those recorded so far.
  bool would_wait(std::size_t bytes) const {
    return bytes >= smallest_counted && bytes < estimate_ && bytes == last_counted_;
  }

  // The shortest segment whose length the receiver compares with the one
  // before: 536 bytes with the TCP header less the 32 of a header with
  // timestamps.
  static constexpr std::size_t smallest_counted = 524;

 private:
  // The receiver's estimate of our segment size; Linux starts it at 536.
  std::uint32_t estimate_ = 536;
  // The length of the previous segment if it was below the estimate and
  // counted; 0 otherwise.
  std::uint32_t last_counted_ = 0;
};

}  // namespace mqtt::net
