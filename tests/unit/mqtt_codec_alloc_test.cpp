// The hot paths allocate only what the packet holds: framing and encoding a
// PUBLISH head allocate nothing, decoding a PUBLISH allocates its payload
// buffer and a topic too long for the string's own buffer, and fan-out
// copies of a payload allocate nothing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "mqtt/codec/codec.hpp"

namespace {
int allocations = 0;
std::size_t allocated_bytes = 0;
bool counting = false;
}  // namespace

void* operator new(std::size_t size) {
  if (counting) {
    ++allocations;
    allocated_bytes += size;
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace mqtt::codec {
namespace {

// Counts the allocations `work` makes.
template <class Work>
int allocations_of(Work&& work) {
  allocations = 0;
  allocated_bytes = 0;
  counting = true;
  work();
  counting = false;
  return allocations;
}

std::vector<std::uint8_t> encoded(const Publish& publish) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(encode(publish, Version::v5, out).has_value());
  return out;
}

TEST(CodecAllocations, DecodingAPublishAllocatesOnlyTopicAndPayload) {
  for (const auto& [topic, expected] :
       {std::pair{std::string("sensors/1"), 1}, std::pair{std::string(40, 't'), 2}}) {
    SCOPED_TRACE(topic);
    const auto bytes = encoded(
        Publish{topic, Payload(std::string(100, 'p')), QoS::at_least_once, false, false, 5, {}});
    std::expected<Packet, DecodeError> packet;
    const int count = allocations_of([&] {
      const auto frame = peek_frame(bytes, no_packet_size_limit);
      packet = decode(frame->first_byte, frame->body(bytes), Version::v5);
    });
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(count, expected);
  }
}

// A megabyte of empty User Properties is some thirteen megabytes once
// decoded; with a bound, decoding stops before the heap holds more than the
// bound (twice, at most, for the list's growth) and fails.
TEST(CodecAllocations, BoundedPropertiesBoundTheHeapOfDecoding) {
  Publish flood{"t", {}, QoS::at_most_once, false, false, 0, {}};
  flood.properties.user_properties.assign(200'000, UserProperty{});  // five bytes each on the wire
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(encode(flood, Version::v5, bytes).has_value());
  ASSERT_LT(bytes.size(), 1'048'576U);
  const auto frame = peek_frame(bytes, no_packet_size_limit);
  ASSERT_TRUE(frame && frame->complete);
  flood = {};

  constexpr std::size_t bound = 64 * 1024;
  std::expected<Packet, DecodeError> packet;
  allocations_of([&] { packet = decode(frame->first_byte, frame->body(bytes), Version::v5, bound); });
  ASSERT_FALSE(packet.has_value());
  EXPECT_EQ(packet.error().code, ReasonCode::packet_too_large);
  EXPECT_LE(allocated_bytes, 2 * bound + 4096) << "allocated in all while decoding";

  packet = {};
  allocations_of([&] { packet = decode(frame->first_byte, frame->body(bytes), Version::v5); });
  ASSERT_TRUE(packet.has_value());
  EXPECT_GT(allocated_bytes, 10U * 1024 * 1024) << "what the bound prevents";
}

TEST(CodecAllocations, FanOutEncodingAllocatesNothing) {
  Publish message{"sensors/kitchen/temperature",
                  Payload(std::string(1000, 'p')),
                  QoS::at_least_once,
                  false,
                  false,
                  5,
                  {}};
  message.properties.user_properties = {{"unit", "celsius"}};
  const std::vector<std::uint32_t> identifiers = {12};
  std::vector<std::uint8_t> out;
  out.reserve(16 * 1024);  // room for every head: growth is not the codec's doing
  const int count = allocations_of([&] {
    for (std::uint16_t id = 1; id <= 50; ++id) {
      const Payload shared = message.payload;
      PublishDelivery delivery{QoS::at_least_once, false, false, id, identifiers, 60, {}, false};
      (void)encode_publish_head(message, delivery, Version::v5, out);
      (void)encode_publish_head(message, Version::v3_1_1, out);
    }
  });
  EXPECT_EQ(count, 0);
  EXPECT_GT(out.size(), 0u);
}

}  // namespace
}  // namespace mqtt::codec
