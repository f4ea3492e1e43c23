#pragma once
// The check every MQTT UTF-8 string field must pass.

#include <string_view>

namespace mqtt::codec {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates
// U+D800..U+DFFF, nothing above U+10FFFF) [MQTT-1.5.4-1] and holds no U+0000
// [MQTT-1.5.4-2]. Control characters and non-characters pass: a receiver may
// refuse them but does not have to.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace mqtt::codec
