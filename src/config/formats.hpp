#pragma once
// Parsers of the six configuration file formats. Each turns the whole text of
// a file into a tree whose root is a table; every value it creates carries
// `origin`. On failure the error is the parser's own message (the loader
// appends " in " and the path).

#include <expected>
#include <string>
#include <string_view>

#include "config/value.hpp"

namespace zarnic::config {

using ParseResult = std::expected<Value, std::string>;

ParseResult parse_toml(std::string_view text, const std::string& origin);
ParseResult parse_json(std::string_view text, const std::string& origin);
ParseResult parse_yaml(std::string_view text, const std::string& origin);
ParseResult parse_ini(std::string_view text, const std::string& origin);
ParseResult parse_ron(std::string_view text, const std::string& origin);
ParseResult parse_json5(std::string_view text, const std::string& origin);

}  // namespace zarnic::config
