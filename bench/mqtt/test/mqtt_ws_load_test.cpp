// mqtt_ws_load's own logic: cutting a byte stream that arrives in pieces of
// any size into MQTT packets, and its command line.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/codec/encode.hpp"
#include "mqtt/codec/packets.hpp"
#include "ws_load/options.hpp"
#include "ws_load/packet_splitter.hpp"

namespace zarnic::mqtt_ws_load {
namespace {

namespace codec = mqtt::codec;

struct Encoded {
  std::uint8_t first_byte;
  std::vector<std::uint8_t> body;
};

// Packets whose remaining lengths take one, two and three bytes, and one
// with no body at all, back to back in one stream.
std::vector<std::uint8_t> stream_of(std::vector<Encoded>& packets) {
  std::vector<codec::Packet> sources;
  for (const std::size_t size : {0, 20, 200, 20'000}) {
    codec::Publish publish;
    publish.topic = "t/" + std::to_string(size);
    publish.payload = codec::Payload(std::string(size, static_cast<char>('a' + size % 26)));
    publish.qos = codec::QoS::at_least_once;
    publish.packet_id = static_cast<std::uint16_t>(size + 1);
    sources.emplace_back(publish);
    sources.emplace_back(codec::Pingresp{});
  }
  codec::Puback ack;
  ack.packet_id = 7;
  sources.emplace_back(ack);
  std::vector<std::uint8_t> stream;
  for (const auto& source : sources) {
    std::vector<std::uint8_t> one;
    EXPECT_TRUE(codec::encode(source, codec::Version::v3_1_1, one));
    const std::size_t header = one[1] < 0x80 ? 2 : one[2] < 0x80 ? 3 : 4;
    packets.push_back({one[0], std::vector<std::uint8_t>(one.begin() + static_cast<std::ptrdiff_t>(header), one.end())});
    stream.insert(stream.end(), one.begin(), one.end());
  }
  return stream;
}

TEST(PacketSplitter, YieldsEveryPacketWhateverPiecesTheStreamArrivesIn) {
  std::vector<Encoded> packets;
  const std::vector<std::uint8_t> stream = stream_of(packets);
  // Pieces of one byte split every fixed header; 3 and 4097 fall across
  // packet boundaries and the splitter's own room; the whole stream at once
  // holds every packet in one piece.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4097}, stream.size()}) {
    PacketSplitter splitter(1024 * 1024);
    std::vector<Encoded> out;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      const auto bytes = std::span(stream).subspan(at, std::min(piece, stream.size() - at));
      // Read straight into the room, as the links do.
      const std::span<std::uint8_t> room = splitter.room();
      ASSERT_GE(room.size(), bytes.size());
      std::copy(bytes.begin(), bytes.end(), room.begin());
      splitter.commit(bytes.size());
      for (;;) {
        auto packet = splitter.next();
        ASSERT_TRUE(packet) << packet.error().message;
        if (!*packet) break;
        out.push_back({(*packet)->first_byte, std::vector<std::uint8_t>((*packet)->body.begin(), (*packet)->body.end())});
      }
    }
    ASSERT_EQ(out.size(), packets.size()) << "pieces of " << piece;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(out[i].first_byte, packets[i].first_byte) << "packet " << i << ", pieces of " << piece;
      EXPECT_EQ(out[i].body, packets[i].body) << "packet " << i << ", pieces of " << piece;
    }
    EXPECT_EQ(splitter.buffered(), 0u);
  }
}

TEST(PacketSplitter, GrowsForAPacketLargerThanItsBuffer) {
  codec::Publish publish;
  publish.topic = "big";
  publish.payload = codec::Payload(std::string(300'000, 'x'));
  std::vector<std::uint8_t> stream;
  ASSERT_TRUE(codec::encode(publish, codec::Version::v3_1_1, stream));
  PacketSplitter splitter(1024 * 1024);
  splitter.feed(std::span(stream).first(stream.size() - 1));
  auto packet = splitter.next();
  ASSERT_TRUE(packet);
  EXPECT_FALSE(*packet);
  splitter.feed(std::span(stream).last(1));
  packet = splitter.next();
  ASSERT_TRUE(packet && *packet);
  EXPECT_EQ((*packet)->body.size(), stream.size() - 4);
}

TEST(PacketSplitter, RefusesWhatNoStreamCanRecoverFrom) {
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    codec::ReasonCode code;
  };
  const std::vector<Case> cases{
      {"remaining length of five bytes", {0x30, 0x80, 0x80, 0x80, 0x80, 0x01}, codec::ReasonCode::malformed_packet},
      // 2 MiB announced: known as soon as the length is, before the body.
      {"larger than the maximum", {0x30, 0x80, 0x80, 0x80, 0x01}, codec::ReasonCode::packet_too_large},
  };
  for (const auto& c : cases) {
    PacketSplitter splitter(1024 * 1024);
    splitter.feed(c.bytes);
    const auto packet = splitter.next();
    ASSERT_FALSE(packet) << c.name;
    EXPECT_EQ(packet.error().code, c.code) << c.name;
  }
}

std::expected<Options, std::string> parse(std::vector<std::string_view> args) { return parse_options(args); }

TEST(WsLoadOptions, FillsScenarioDefaultsAndReadsEveryOption) {
  const auto pairs = parse({"pairs", "--port", "1883"});
  ASSERT_TRUE(pairs) << pairs.error();
  EXPECT_EQ(pairs->transport, Transport::tcp);
  EXPECT_EQ(pairs->clients, 32u);
  EXPECT_EQ(pairs->window, 32u);

  const auto full = parse({"fan-out", "--port=9", "--transport", "ws", "--qos", "1", "--payload", "1024", "--threads",
                           "2", "--warmup", "0.5", "--duration", "2", "--broker-pid", "42"});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->scenario, Scenario::fan_out);
  EXPECT_EQ(full->transport, Transport::ws);
  EXPECT_EQ(full->clients, 64u);
  EXPECT_EQ(full->window, 64u);
  EXPECT_EQ(full->qos, 1);
  EXPECT_EQ(full->payload, 1024u);
  EXPECT_EQ(full->threads, 2u);
  EXPECT_DOUBLE_EQ(full->warmup_s, 0.5);
  EXPECT_DOUBLE_EQ(full->duration_s, 2);
  EXPECT_EQ(full->broker_pid, 42);
}

TEST(WsLoadOptions, NamesTheArgumentAtFault) {
  const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> cases{
      {{}, "missing scenario"},
      {{"latency", "--port", "1"}, "unknown scenario"},
      {{"pairs"}, "--port is required"},
      {{"pairs", "--port", "1", "--transport", "wss"}, "--transport"},
      {{"pairs", "--port", "1", "--qos", "2"}, "--qos"},
      {{"pairs", "--port", "1", "--payload", "19"}, "--payload"},
      {{"pairs", "--port", "1", "--window", "1001"}, "--window"},
      {{"pairs", "--port", "1", "--duration", "0"}, "--duration"},
      {{"pairs", "--port", "1", "--threads"}, "--threads needs a value"},
      {{"pairs", "--port", "1", "--rate", "5"}, "unknown option --rate"},
  };
  for (const auto& [args, message] : cases) {
    const auto options = parse(args);
    ASSERT_FALSE(options) << message;
    EXPECT_NE(options.error().find(message), std::string::npos) << options.error();
  }
}

}  // namespace
}  // namespace zarnic::mqtt_ws_load
