// When a write held for Nagle's algorithm is pushed out: the rule on a
// table of pauses and round trips, and the socket calls on a real loopback
// connection whose receiver delays its acknowledgements.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "mqtt/net/held_write.hpp"

namespace mqtt::net {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

struct OverdueCase {
  std::string name;
  microseconds pause;
  microseconds lowest_round_trip;
  bool overdue;
};

class AcknowledgementOverdue : public ::testing::TestWithParam<OverdueCase> {};

TEST_P(AcknowledgementOverdue, AfterTwiceTheRoundTrip) {
  const OverdueCase& c = GetParam();
  EXPECT_EQ(acknowledgement_overdue(c.pause, c.lowest_round_trip), c.overdue);
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, AcknowledgementOverdue,
    ::testing::Values(OverdueCase{"BackToBackOnLoopback", microseconds{3}, microseconds{2}, false},
                      OverdueCase{"QuietSpellOnLoopback", milliseconds{3}, microseconds{15}, true},
                      OverdueCase{"RoundTripNotKnownYet", milliseconds{1}, microseconds{0}, true},
                      OverdueCase{"WithinTheRoundTripOfAWidePath", milliseconds{30}, milliseconds{40}, false},
                      OverdueCase{"JustShortOfTwiceTheRoundTrip", microseconds{79'999}, milliseconds{40}, false},
                      OverdueCase{"TwiceTheRoundTrip", milliseconds{80}, milliseconds{40}, true}),
    [](const ::testing::TestParamInfo<OverdueCase>& info) { return info.param.name; });

// A connected loopback pair; the receiving end acknowledges late, as a
// client does once its connection looks interactive.
struct LoopbackPair {
  int sender = -1;
  int receiver = -1;

  LoopbackPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    receiver = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address);
    sender = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~LoopbackPair() {
    ::close(sender);
    ::close(receiver);
  }

  void send(const std::string& text) const { ASSERT_EQ(::send(sender, text.data(), text.size(), 0), ssize_t(text.size())); }
  std::string receive() const {
    char buffer[256];
    const ssize_t n = ::recv(receiver, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  void acknowledge_late() const {
    const int off = 0;
    ::setsockopt(receiver, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
  }
};

TEST(HeldWrite, IsSeenPushedOutAndTheAlgorithmStaysOn) {
  LoopbackPair pair;
  ASSERT_GE(pair.sender, 0);
  EXPECT_GT(lowest_round_trip(pair.sender), microseconds{0});
  for (const std::string answer : {"SUBACK", "PUBLISH"}) {
    pair.acknowledge_late();
    pair.send(answer);
    ASSERT_EQ(pair.receive(), answer);
    // The next small write waits for the acknowledgement of the last one.
    pair.send("message");
    ASSERT_EQ(unsent_bytes(pair.sender), std::string("message").size());
    push_held(pair.sender);
    EXPECT_EQ(unsent_bytes(pair.sender), 0u);
    EXPECT_EQ(pair.receive(), "message");
  }
}

}  // namespace
}  // namespace mqtt::net
