#pragma once
// Internal: reading and writing the MQTT data representations (integers,
// variable byte integers, length-prefixed strings and binary data).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include "mqtt/codec/utf8.hpp"

namespace mqtt::codec::detail {

// The largest value a four-byte variable byte integer holds.
inline constexpr std::uint32_t max_varint = 268'435'455;
inline constexpr std::size_t max_string = 65'535;

constexpr std::size_t varint_size(std::uint32_t value) {
  return value < 128 ? 1 : value < 16'384 ? 2 : value < 2'097'152 ? 3 : 4;
}

// A cursor over a packet body. Each read either fills its output and
// advances, or returns false and records why (the packet is then malformed).
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept
      : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - pos_); }
  bool at_end() const noexcept { return pos_ == end_; }
  std::string_view error() const noexcept { return error_; }

  bool u8(std::uint8_t& out) noexcept {
    if (remaining() < 1) return truncated();
    out = *pos_++;
    return true;
  }

  bool u16(std::uint16_t& out) noexcept {
    if (remaining() < 2) return truncated();
    out = static_cast<std::uint16_t>(pos_[0] << 8 | pos_[1]);
    pos_ += 2;
    return true;
  }

  bool u32(std::uint32_t& out) noexcept {
    if (remaining() < 4) return truncated();
    out = std::uint32_t{pos_[0]} << 24 | std::uint32_t{pos_[1]} << 16 |
          std::uint32_t{pos_[2]} << 8 | std::uint32_t{pos_[3]};
    pos_ += 4;
    return true;
  }

  bool varint(std::uint32_t& out) noexcept {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return truncated();
      const std::uint8_t byte = *pos_++;
      value |= std::uint32_t{byte & 0x7Fu} << (7 * i);
      if ((byte & 0x80) == 0) {
        out = value;
        return true;
      }
    }
    return fail("variable byte integer longer than four bytes");
  }

  bool take(std::size_t n, std::span<const std::uint8_t>& out) noexcept {
    if (remaining() < n) return truncated();
    out = {pos_, n};
    pos_ += n;
    return true;
  }

  // Two-byte length, then that many bytes.
  bool binary(std::string_view& out) noexcept {
    std::uint16_t length;
    std::span<const std::uint8_t> bytes;
    if (!u16(length) || !take(length, bytes)) return false;
    out = {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    return true;
  }

  // A binary field that must also be a valid MQTT UTF-8 string.
  bool utf8(std::string_view& out) noexcept {
    if (!binary(out)) return false;
    if (!is_valid_utf8(out)) return fail("ill-formed UTF-8 string or U+0000");
    return true;
  }

  // Everything left; the reader is then at its end.
  std::span<const std::uint8_t> rest() noexcept {
    std::span<const std::uint8_t> all{pos_, end_};
    pos_ = end_;
    return all;
  }

  bool fail(std::string_view why) noexcept {
    error_ = why;
    return false;
  }

  // What the properties read through this reader may still hold once
  // decoded (see decoded_size in properties.hpp); spent by read_properties.
  std::size_t& property_budget() noexcept { return property_budget_; }

 private:
  bool truncated() noexcept { return fail("packet shorter than its fields"); }

  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  std::string_view error_;
  std::size_t property_budget_ = std::numeric_limits<std::size_t>::max();
};

// Sizes what a ByteWriter would write, and notes whether anything could not
// be encoded at all.
struct SizeCounter {
  std::size_t size = 0;
  bool unencodable = false;

  void u8(std::uint8_t) { size += 1; }
  void u16(std::uint16_t) { size += 2; }
  void u32(std::uint32_t) { size += 4; }
  void varint(std::uint32_t value) {
    if (value > max_varint) unencodable = true;
    size += varint_size(value);
  }
  void raw(std::string_view bytes) { size += bytes.size(); }
  void binary(std::string_view bytes) {
    if (bytes.size() > max_string) unencodable = true;
    size += 2 + bytes.size();
  }
};

// Writes into memory sized beforehand by a SizeCounter pass.
struct ByteWriter {
  std::uint8_t* pos;

  void u8(std::uint8_t value) { *pos++ = value; }
  void u16(std::uint16_t value) {
    *pos++ = static_cast<std::uint8_t>(value >> 8);
    *pos++ = static_cast<std::uint8_t>(value);
  }
  void u32(std::uint32_t value) {
    u16(static_cast<std::uint16_t>(value >> 16));
    u16(static_cast<std::uint16_t>(value));
  }
  void varint(std::uint32_t value) {
    do {
      std::uint8_t byte = value & 0x7F;
      value >>= 7;
      if (value != 0) byte |= 0x80;
      *pos++ = byte;
    } while (value != 0);
  }
  void raw(std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(pos, bytes.data(), bytes.size());
    pos += bytes.size();
  }
  void binary(std::string_view bytes) {
    u16(static_cast<std::uint16_t>(bytes.size()));
    raw(bytes);
  }
};

}  // namespace mqtt::codec::detail
