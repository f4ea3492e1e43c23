#pragma once
// Base64 with the URL-safe alphabet of RFC 4648 ("-" and "_" in place of "+"
// and "/") and no "=" padding: the one form in which the system writes binary
// values as text, and the only form it reads.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace zarnic::crypto {

// Encodes bytes in the URL-safe alphabet without padding: 4 symbols per 3
// bytes, 2 or 3 symbols for a final 1 or 2 bytes.
std::string b64_encode(std::span<const std::uint8_t> bytes);

// Decodes the canonical unpadded URL-safe form. A text that is not in that
// form gets exactly one description, decided by the first rule that applies:
//  1. The text is scanned from the start, and the first byte outside the
//     alphabet decides:
//     - "=" that starts at the third or fourth symbol of a group of four and
//       is followed only by "=" up to the end of that group, which ends the
//       text (what a padded encoder writes, like "QQ==" or "QUI="):
//       "Invalid padding";
//     - any other byte, "=" elsewhere included: "Invalid symbol <byte>,
//       offset <offset>."
//  2. A length of 4k+1 symbols, which no encoding produces:
//     "Invalid input length: <length>"
//  3. Non-zero unused low bits in the last symbol (so that each byte string
//     has a single encoding): "Invalid last symbol <byte>, offset <offset>."
// Bytes are written as decimal numbers; offsets count from 0.
std::expected<std::vector<std::uint8_t>, std::string> b64_decode_raw(std::string_view text);

// b64_decode_raw as the API reports it: BadRequest "invalid base64: " followed
// by the description.
Result<std::vector<std::uint8_t>> b64_decode(std::string_view text);

}  // namespace zarnic::crypto
