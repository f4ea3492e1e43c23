// What a connection writes in one go: control packets first, deliveries
// after them, large payloads by reference, and a partial write resumed where
// it stopped.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt/codec/codec.hpp"
#include "mqtt/engine/message.hpp"
#include "mqtt/net/write_batch.hpp"

namespace mqtt::net {
namespace {

using codec::Version;
using Bytes = std::vector<std::uint8_t>;

// Joins the buffers into the byte sequence a socket would send, so the tests can compare content
// without depending on how the batch splits it.
Bytes gather(const std::vector<boost::asio::const_buffer>& buffers) {
  Bytes out;
  for (const auto& b : buffers) {
    const auto* p = static_cast<const std::uint8_t*>(b.data());
    out.insert(out.end(), p, p + b.size());
  }
  return out;
}

// Fills in only the message; QoS and packet identifier keep the defaults of Outgoing unless a test
// sets them.
engine::Outgoing delivery(std::string topic, std::size_t payload_size) {
  codec::Publish publish;
  publish.topic = std::move(topic);
  publish.payload = codec::Payload(std::string(payload_size, 'p'));
  engine::Outgoing out;
  out.message = engine::make_message(std::move(publish), engine::Clock::now());
  return out;
}

// Decodes every packet of `bytes` in order.
std::vector<codec::Packet> packets(const Bytes& bytes) {
  std::vector<codec::Packet> out;
  std::span<const std::uint8_t> rest(bytes);
  while (!rest.empty()) {
    auto frame = codec::peek_frame(rest, codec::no_packet_size_limit);
    EXPECT_TRUE(frame && frame->complete);
    // EXPECT_TRUE does not leave the function, so this break keeps the loop from reading an absent
    // frame or going round on the same bytes.
    if (!frame || !frame->complete) break;
    auto packet = codec::decode(frame->first_byte, frame->body(rest), Version::v5);
    EXPECT_TRUE(packet.has_value());
    if (packet) out.push_back(std::move(*packet));
    // The step uses the frame's own size, so a packet that fails to decode is reported and the
    // ones after it are still read.
    rest = rest.subspan(frame->total_size());
  }
  return out;
}

TEST(WriteBatch, ControlPacketsGoFirstAndLargePayloadsByReference) {
  WriteBatch batch;
  // The order of a round: control packets are queued, begin() opens the batch, deliveries are
  // added to outgoing(), encode_outgoing() encodes them and seal() makes the buffers ready.
  EXPECT_TRUE(batch.queue(codec::Pingresp{}, Version::v5));
  batch.begin();
  batch.outgoing().push_back(delivery("small", 10));
  // One byte over the limit is the smallest payload that must go by reference.
  batch.outgoing().push_back(delivery("large", WriteBatch::inline_payload_limit + 1));
  batch.outgoing().push_back(delivery("after", 3));
  EXPECT_EQ(batch.encode_outgoing(Version::v5), 0u);
  ASSERT_TRUE(batch.seal());
  EXPECT_TRUE(batch.carried_deliveries());

  // The large payload is its own buffer, pointing into the message.
  const auto& large_payload = batch.outgoing()[1].message->publish.payload;
  // Addresses are compared, not contents: a copy of the payload would hold the same bytes and
  // still fail here.
  bool referenced = false;
  for (const auto& b : batch.buffers()) referenced |= b.data() == large_payload.data();
  EXPECT_TRUE(referenced);

  const std::vector<codec::Packet> written = packets(gather(batch.buffers()));
  ASSERT_EQ(written.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<codec::Pingresp>(written[0]));
  EXPECT_EQ(std::get<codec::Publish>(written[1]).topic, "small");
  EXPECT_EQ(std::get<codec::Publish>(written[2]).topic, "large");
  EXPECT_EQ(std::get<codec::Publish>(written[2]).payload.size(), WriteBatch::inline_payload_limit + 1);
  // "after" is small and encoded inline, yet must not overtake the referenced payload in front of
  // it.
  EXPECT_EQ(std::get<codec::Publish>(written[3]).topic, "after");
}

TEST(WriteBatch, PartialWritesResumeWhereTheyStopped) {
  WriteBatch batch;
  batch.begin();
  batch.outgoing().push_back(delivery("t", 3000));
  batch.outgoing().push_back(delivery("u", 5));
  batch.encode_outgoing(Version::v5);
  ASSERT_TRUE(batch.seal());
  // Taken before anything is consumed, as the reference for the pieces joined below.
  const Bytes whole = gather(batch.buffers());
  ASSERT_EQ(batch.bytes_left(), whole.size());

  Bytes written;
  // The writes stop after 1, 8, 2998 and 3001 bytes. All four stops fall inside the first packet,
  // whose payload alone is 3000 bytes, so a resume has to work within a packet.
  for (std::size_t step : {1u, 7u, 2990u, 3u}) {
    const Bytes left = gather(batch.buffers());
    // The buffers are gathered anew for each step, because after consume() they must begin at the
    // first byte not yet written.
    written.insert(written.end(), left.begin(), left.begin() + static_cast<std::ptrdiff_t>(step));
    batch.consume(step);
  }
  const Bytes rest = gather(batch.buffers());
  written.insert(written.end(), rest.begin(), rest.end());
  EXPECT_EQ(written, whole);
}

// Whether the peer answers something of the batch decides whether a write of
// it may be cut short (transport.hpp).
TEST(WriteBatch, KnowsWhetherThePeerAnswersIt) {
  struct Case {
    const char* name;
    std::vector<codec::Packet> control;
    std::vector<codec::QoS> deliveries;
    bool answered;
  };
  // What counts is whether the peer must reply: it acknowledges QoS 1 and 2 deliveries, a PUBREC
  // and a PUBREL, while a PUBACK or PINGRESP ends its exchange.
  const Case cases[] = {
      {"qos 0 deliveries", {}, {codec::QoS::at_most_once, codec::QoS::at_most_once}, false},
      {"one qos 1 delivery among them", {}, {codec::QoS::at_most_once, codec::QoS::at_least_once}, true},
      {"qos 2 delivery", {}, {codec::QoS::exactly_once}, true},
      {"puback and pingresp", {codec::Puback{1, codec::ReasonCode::success, {}}, codec::Pingresp{}}, {}, false},
      {"pubrec", {codec::Pubrec{1, codec::ReasonCode::success, {}}}, {codec::QoS::at_most_once}, true},
      {"pubrel", {codec::Pubrel{1, codec::ReasonCode::success, {}}}, {}, true},
  };
  WriteBatch batch;  // one batch for all: nothing carries over
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const codec::Packet& packet : c.control) ASSERT_TRUE(batch.queue(packet, Version::v5));
    batch.begin();
    for (codec::QoS qos : c.deliveries) {
      batch.outgoing().push_back(delivery("t", 10));
      batch.outgoing().back().qos = qos;
      // A QoS 0 publication carries no packet identifier, and the higher levels need one that is
      // not zero; 7 is arbitrary.
      batch.outgoing().back().packet_id = qos == codec::QoS::at_most_once ? 0 : 7;
    }
    batch.encode_outgoing(Version::v5);
    ASSERT_TRUE(batch.seal());
    EXPECT_EQ(batch.expects_answer(), c.answered);
    // Closes the round. The case after "qos 2 delivery" expects false, so an answer flag left over
    // from the previous round would show there.
    batch.written();
  }
}

TEST(WriteBatch, NothingQueuedSealsNothing) {
  WriteBatch batch;
  batch.begin();
  EXPECT_EQ(batch.encode_outgoing(Version::v5), 0u);
  // seal() reports whether there is anything to write, so an empty round gives false rather than
  // an empty write.
  EXPECT_FALSE(batch.seal());
  EXPECT_FALSE(batch.carried_deliveries());
}

TEST(WriteBatch, APacketThatCannotBeEncodedIsCountedAndLeftOut) {
  WriteBatch batch;
  codec::Publish too_long_topic;
  too_long_topic.topic = std::string(70'000, 't');  // over a string's 65535 bytes
  EXPECT_FALSE(batch.queue(too_long_topic, Version::v5));
  // A refused packet must leave no trace, or the batch would look as if it had something to send.
  EXPECT_FALSE(batch.has_queued());
  batch.begin();
  batch.outgoing().push_back(delivery(std::string(70'000, 't'), 1));
  batch.outgoing().push_back(delivery("fine", 1));
  // The return value counts the deliveries left out. The failed one comes first, so the check
  // below also shows that none of its bytes stay in front of "fine".
  EXPECT_EQ(batch.encode_outgoing(Version::v5), 1u);
  ASSERT_TRUE(batch.seal());
  const std::vector<codec::Packet> written = packets(gather(batch.buffers()));
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(std::get<codec::Publish>(written[0]).topic, "fine");
}

}  // namespace
}  // namespace mqtt::net
