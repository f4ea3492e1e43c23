#pragma once
// The optional configuration file: finding it, reading it and parsing it by
// its extension.

#include <expected>
#include <optional>
#include <string>

#include "config/value.hpp"

namespace zarnic::config {

// A configuration file found, and the extension that names its format
// (empty when the file's own extension is none of the known ones).
struct ConfigFile {
  std::string path;
  std::string format;
};

// The file to read for `path`: `path` itself when it names an existing
// regular file (format by its extension), else the first of `path` + "." +
// each known extension that does (format by the extension appended). nullopt
// when there is none.
std::optional<ConfigFile> find_config_file(const std::string& path);

// The tree of the configuration file for `path`. Absent, unreadable, non-UTF-8
// files and files of an unknown extension give nullopt silently; a file that
// does not parse gives the parser's message + " in " + the file's path.
std::expected<std::optional<Value>, std::string> read_config_file(const std::string& path);

}  // namespace zarnic::config
