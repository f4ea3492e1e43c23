#include "crypto/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace zarnic::crypto {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t not_a_symbol = 0xff;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(not_a_symbol);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> decode_table = make_decode_table();

std::uint8_t symbol_value(char c) { return decode_table[static_cast<unsigned char>(c)]; }

bool is_padding_tail(std::string_view text, std::size_t offset) {
  const std::size_t position_in_group = offset % 4;
  if (position_in_group < 2 || text.size() > offset - position_in_group + 4) {
    return false;
  }
  return text.find_first_not_of('=', offset) == std::string_view::npos;
}

std::string describe_bad_byte(std::string_view text, std::size_t offset) {
  if (text[offset] == '=' && is_padding_tail(text, offset)) {
    return "Invalid padding";
  }
  return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[offset]), offset);
}

}  // namespace

std::string b64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(group >> 18) & 0x3f];
    out += alphabet[(group >> 12) & 0x3f];
    out += alphabet[(group >> 6) & 0x3f];
    out += alphabet[group & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    out += alphabet[bytes[i] >> 2];
    out += alphabet[(bytes[i] & 0x03) << 4];
  } else if (rest == 2) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 8) | bytes[i + 1];
    out += alphabet[(group >> 10) & 0x3f];
    out += alphabet[(group >> 4) & 0x3f];
    out += alphabet[(group << 2) & 0x3f];
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> b64_decode_raw(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (symbol_value(text[i]) == not_a_symbol) {
      return std::unexpected(describe_bad_byte(text, i));
    }
  }
  const std::size_t rest = text.size() % 4;
  if (rest == 1) {
    return std::unexpected(fmt::format("Invalid input length: {}", text.size()));
  }
  if (rest != 0) {
    // The last symbol carries 4 (two symbols) or 2 (three symbols) bits that
    // belong to no byte; only zero there keeps the encoding unique.
    const std::uint8_t unused_mask = rest == 2 ? 0x0f : 0x03;
    const char last = text.back();
    if ((symbol_value(last) & unused_mask) != 0) {
      return std::unexpected(
          fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(last), text.size() - 1));
    }
  }

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (const char c : text) {
    bits = (bits << 6) | symbol_value(c);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> b64_decode(std::string_view text) {
  auto bytes = b64_decode_raw(text);
  if (!bytes) {
    return std::unexpected(Error::bad_request("invalid base64: " + bytes.error()));
  }
  return std::move(*bytes);
}

}  // namespace zarnic::crypto
