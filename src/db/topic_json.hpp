#pragma once
// Topic lists as the relationships table stores them: a compact JSON array
// of strings.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarnic::db {

// The compact JSON array of `topics`, e.g. ["a/b","c/#"].
std::string topics_to_json(std::span<const std::string> topics);

// The elements of a JSON array of strings; nullopt when `text` is not JSON,
// not an array, or holds anything other than strings.
std::optional<std::vector<std::string>> topics_from_json(std::string_view text);

}  // namespace zarnic::db
