#pragma once
// The optional configuration file: finding it, reading it and parsing it by
// its extension.

#include <expected>
#include <optional>
#include <string>

#include "config/value.hpp"

namespace zarnic::config {

// The file to read for `path`: `path` itself when it names an existing
// regular file, else the first of `path` + "." + each known extension that
// does. nullopt when there is none.
std::optional<std::string> find_config_file(const std::string& path);

// The tree of the configuration file for `path`. Absent, unreadable, non-UTF-8
// files and files of an unknown extension give nullopt silently; a file that
// does not parse gives the parser's message + " in " + the file's path.
std::expected<std::optional<Value>, std::string> read_config_file(const std::string& path);

}  // namespace zarnic::config
