// Cost of the MQTT codec on its hot paths: decoding and encoding PUBLISH
// (QoS 0 and 1, 64 B and 1 KiB payloads, 3.1.1 and 5.0 with a few
// properties), CONNECT, SUBSCRIBE with several filters, and the variable byte
// integer of the fixed header. Encoders append to a reused buffer, as the
// connection's writer does; decoders start from framed bytes, as its reader
// does.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mqtt/codec/decode.hpp"
#include "mqtt/codec/detail_wire.hpp"
#include "mqtt/codec/encode.hpp"
#include "mqtt/codec/frame.hpp"
#include "mqtt/codec/packets.hpp"

namespace {

using namespace mqtt::codec;

constexpr Version v3 = Version::v3_1_1;
constexpr Version v5 = Version::v5;

// Builds the message that the PUBLISH benchmarks share. Version 5 adds four properties, so its
// timings include property handling that the 3.1.1 ones lack.
Publish make_publish(Version version, QoS qos, std::size_t payload_size) {
  Publish p;
  p.topic = "site/7/building/3/floor/2/sensor/temperature";
  p.payload = Payload(std::string(payload_size, 'p'));
  p.qos = qos;
  // A QoS 0 PUBLISH carries no packet identifier on the wire, so 0 stands for none; other levels
  // need a non-zero one.
  p.packet_id = qos == QoS::at_most_once ? 0 : 4242;
  if (version == v5) {
    p.properties.payload_format_indicator = 1;
    p.properties.message_expiry_interval = 3600;
    p.properties.content_type = "application/json";
    p.properties.user_properties.push_back({"trace", "0af7651916cd43dd8448eb211c80319c"});
  }
  return p;
}

Connect make_connect(Version version) {
  Connect c;
  c.version = version;
  c.clean_start = true;
  c.keep_alive = 60;
  c.client_id = "device-4f1c2b9e-7a33-4d5e-9c1a";
  c.username = "device-user";
  c.password = "a-password-of-some-length-0123456789";
  if (version == v5) {
    c.properties.session_expiry_interval = 3600;
    c.properties.receive_maximum = 100;
    c.properties.topic_alias_maximum = 10;
  }
  return c;
}

Subscribe make_subscribe(Version version) {
  Subscribe s;
  s.packet_id = 17;
  // Eight filters, the count that the SUBSCRIBE benchmark names state; keep the two in step.
  for (const char* filter : {"site/7/+/3/#", "alerts/#", "devices/4f1c2b9e/in", "$share/g/jobs/+", "news/+/sports",
                             "config/device/4f1c2b9e", "a/b/c/d/e/f", "status/+"}) {
    Subscription entry;
    entry.filter = filter;
    entry.options.qos = QoS::at_least_once;
    s.subscriptions.push_back(entry);
  }
  if (version == v5) s.properties.subscription_identifiers.push_back(12);
  return s;
}

// Prepares input for the decode benchmarks. It runs before their timed loop, so encoding does not
// count towards their results.
std::vector<std::uint8_t> encoded(const Packet& packet, Version version) {
  std::vector<std::uint8_t> out;
  (void)encode(packet, version, out);
  return out;
}

// Times the two steps needed per received packet: reading the fixed header, then decoding the body
// it delimits. The bytes must hold one whole packet encoded for the same version, because the
// frame is used without a test.
void decode_bytes(benchmark::State& state, const std::vector<std::uint8_t>& bytes, Version version) {
  for (auto _ : state) {
    auto frame = peek_frame(bytes, no_packet_size_limit);
    auto packet = decode(frame->first_byte, frame->body(bytes), version);
    benchmark::DoNotOptimize(packet);
  }
  // Counts the whole packet, fixed header included, so the reported rate is wire bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void encode_packet(benchmark::State& state, const Packet& packet, Version version) {
  std::vector<std::uint8_t> out;
  // clear() keeps the capacity, so after this reserve the loop measures encoding and not
  // allocation. The largest message here, 1,024 payload bytes plus topic and properties, fits well
  // within 4,096.
  out.reserve(4096);
  for (auto _ : state) {
    out.clear();
    auto done = encode(packet, version, out);
    benchmark::DoNotOptimize(done);
    benchmark::DoNotOptimize(out.data());
  }
  // out still holds the last iteration's packet, and each iteration encodes the same one, so its
  // size stands for them all.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

// -- PUBLISH ------------------------------------------------------------------

// Arguments: protocol level (4 or 5), QoS, payload bytes.
Version version_arg(const benchmark::State& state) { return state.range(0) == 5 ? v5 : v3; }
Publish publish_arg(const benchmark::State& state) {
  return make_publish(version_arg(state), static_cast<QoS>(state.range(1)), static_cast<std::size_t>(state.range(2)));
}

// Registers 2 x 2 x 2 = 8 runs, from {4, 0, 64} to {5, 1, 1024}. The order within each set has to
// match the range() positions that version_arg and publish_arg read.
void publish_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"level", "qos", "payload"});
  for (int level : {4, 5}) {
    for (int qos : {0, 1}) {
      for (int payload : {64, 1024}) b->Args({level, qos, payload});
    }
  }
}

// The encoded temporary lives until decode_bytes returns, so the reference it takes stays valid
// for the whole loop.
void BM_decode_publish(benchmark::State& state) {
  decode_bytes(state, encoded(publish_arg(state), version_arg(state)), version_arg(state));
}
BENCHMARK(BM_decode_publish)->Apply(publish_args);

void BM_encode_publish(benchmark::State& state) { encode_packet(state, publish_arg(state), version_arg(state)); }
BENCHMARK(BM_encode_publish)->Apply(publish_args);

// What the writer does per subscriber: the head of one shared message with
// this delivery's QoS, packet identifier and subscription identifier.
void BM_encode_publish_delivery_head(benchmark::State& state) {
  // Everything up to the loop is untimed setup. No byte count is set at the end, so this benchmark
  // reports time per head and no throughput.
  const Publish publish = publish_arg(state);
  const Version version = version_arg(state);
  const std::uint32_t subscription_id = 12;
  PublishDelivery delivery;
  delivery.qos = publish.qos;
  delivery.packet_id = publish.packet_id;
  // The span only points at subscription_id, which therefore has to outlive the loop. Under 3.1.1
  // it stays empty, as that version has no subscription identifiers.
  if (version == v5) delivery.subscription_identifiers = std::span<const std::uint32_t>(&subscription_id, 1);
  std::vector<std::uint8_t> out;
  out.reserve(4096);
  for (auto _ : state) {
    out.clear();
    auto done = encode_publish_head(publish, delivery, version, out);
    benchmark::DoNotOptimize(done);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_encode_publish_delivery_head)->Apply(publish_args);

// -- CONNECT and SUBSCRIBE ------------------------------------------------------

void level_args(benchmark::internal::Benchmark* b) { b->ArgName("level")->Arg(4)->Arg(5); }

// Level 5 also decodes the three CONNECT properties set in make_connect.
void BM_decode_connect(benchmark::State& state) {
  decode_bytes(state, encoded(make_connect(version_arg(state)), version_arg(state)), version_arg(state));
}
BENCHMARK(BM_decode_connect)->Apply(level_args);

void BM_encode_connect(benchmark::State& state) {
  encode_packet(state, make_connect(version_arg(state)), version_arg(state));
}
BENCHMARK(BM_encode_connect)->Apply(level_args);

void BM_decode_subscribe_8_filters(benchmark::State& state) {
  decode_bytes(state, encoded(make_subscribe(version_arg(state)), version_arg(state)), version_arg(state));
}
BENCHMARK(BM_decode_subscribe_8_filters)->Apply(level_args);

void BM_encode_subscribe_8_filters(benchmark::State& state) {
  encode_packet(state, make_subscribe(version_arg(state)), version_arg(state));
}
BENCHMARK(BM_encode_subscribe_8_filters)->Apply(level_args);

// -- Variable byte integer ------------------------------------------------------

// Argument: the remaining length, one of 1..4 encoded bytes.
void length_args(benchmark::internal::Benchmark* b) {
  // Each encoded byte carries 7 bits of the length, so the limits are 127, 16,383, 2,097,151 and
  // 268,435,455. The four values fall one in each range and take 1, 2, 3 and 4 bytes.
  b->ArgName("length")->Arg(100)->Arg(10'000)->Arg(1'000'000)->Arg(200'000'000);
}

// Reading the fixed header of a buffered packet, as the reader does per packet.
void BM_peek_frame(benchmark::State& state) {
  const auto length = static_cast<std::uint32_t>(state.range(0));
  // Room for the longest fixed header: the first byte and up to four length bytes.
  std::vector<std::uint8_t> header(5);
  header[0] = 0x30;
  mqtt::codec::detail::ByteWriter writer{header.data() + 1};
  writer.varint(length);
  // Cuts the buffer to the bytes written: a length of 10,000 takes two, so three remain with the
  // first byte. No body follows, so the loop times the header alone and needs no 200 MB buffer for
  // the largest length.
  header.resize(static_cast<std::size_t>(writer.pos - header.data()));
  for (auto _ : state) {
    auto frame = peek_frame(header, no_packet_size_limit);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_peek_frame)->Apply(length_args);

void BM_write_varint(benchmark::State& state) {
  auto length = static_cast<std::uint32_t>(state.range(0));
  // Four bytes hold the longest encoding that length_args asks for.
  std::uint8_t out[4];
  for (auto _ : state) {
    // Opaque to the compiler, so the encoding is not folded into a constant.
    benchmark::DoNotOptimize(length);
    // A new writer in each iteration starts again at the front of out; a reused one would run past
    // its end.
    mqtt::codec::detail::ByteWriter writer{out};
    writer.varint(length);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_write_varint)->Apply(length_args);

}  // namespace

// Supplies main, which reads the benchmark library's own flags and runs what the BENCHMARK lines
// registered.
BENCHMARK_MAIN();
