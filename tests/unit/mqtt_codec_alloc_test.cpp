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
bool counting = false;
}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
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
