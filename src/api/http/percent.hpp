#pragma once
// Percent-decoding of URL path segments and query components.

#include <expected>
#include <string>
#include <string_view>

namespace zarnic::api::http {

enum class DecodeError {
  bad_escape,  // a '%' not followed by two hexadecimal digits
  bad_utf8,    // the decoded bytes are not well-formed UTF-8
};

// Decodes every %XX escape of `text` (and '+' as a space when `plus_as_space`,
// as form-encoded query strings write it). The result is well-formed UTF-8.
std::expected<std::string, DecodeError> percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace zarnic::api::http
