// Fuzzes the base64url codec. The input is read twice: as text to decode,
// where a text that decodes must be the one encoding of its bytes (encoding
// them again gives the text back) and a refusal must be one of the four
// documented descriptions; and as bytes to encode, which must decode back to
// the same bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/base64.hpp"
#include "fuzz_check.hpp"

using zarnic::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto decoded = zarnic::crypto::b64_decode_raw(text);
  if (decoded) {
    if (zarnic::crypto::b64_encode(*decoded) != text) fail("decoded text does not encode back", text);
    if (decoded->size() != size / 4 * 3 + (size % 4 == 0 ? 0 : size % 4 - 1)) fail("decoded length", text);
  } else {
    const std::string& why = decoded.error();
    if (!why.starts_with("Invalid padding") && !why.starts_with("Invalid symbol ") &&
        !why.starts_with("Invalid input length: ") && !why.starts_with("Invalid last symbol ")) {
      fail("unknown refusal", why);
    }
    auto reported = zarnic::crypto::b64_decode(text);
    if (reported || reported.error().detail != "invalid base64: " + why) fail("b64_decode differs", why);
  }

  const std::string encoded = zarnic::crypto::b64_encode(std::span(data, size));
  auto back = zarnic::crypto::b64_decode_raw(encoded);
  if (!back || back->size() != size || !std::equal(back->begin(), back->end(), data)) {
    fail("encoded bytes do not decode back", encoded);
  }
  return 0;
}
