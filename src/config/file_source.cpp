#include "config/file_source.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "config/formats.hpp"
#include "util/utf8.hpp"

namespace zarnic::config {
namespace {

using Parser = ParseResult (*)(std::string_view, const std::string&);

struct Format {
  std::string_view extension;
  Parser parse;
};

constexpr std::array<Format, 7> formats{{
    {"toml", parse_toml},
    {"json", parse_json},
    {"yaml", parse_yaml},
    {"yml", parse_yaml},
    {"ini", parse_ini},
    {"ron", parse_ron},
    {"json5", parse_json5},
}};

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

const Format* format_named(std::string_view extension) {
  for (const Format& format : formats) {
    if (format.extension == extension) return &format;
  }
  return nullptr;
}

// The format of a file named as it is: by the extension of its last path
// component (none for a dot-file such as ".ron").
const Format* format_of(const std::string& path) {
  const std::string ext = std::filesystem::path(path).extension().string();
  if (ext.size() < 2) return nullptr;
  return format_named(std::string_view(ext).substr(1));
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buffer).str();
}

}  // namespace

std::optional<ConfigFile> find_config_file(const std::string& path) {
  if (is_regular_file(path)) {
    const Format* format = format_of(path);
    return ConfigFile{path, format != nullptr ? std::string(format->extension) : std::string()};
  }
  // A candidate's format is the extension appended to it, also where the path
  // is empty and the candidate a dot-file such as ".ron".
  for (const Format& format : formats) {
    std::string candidate = path + "." + std::string(format.extension);
    if (is_regular_file(candidate)) return ConfigFile{std::move(candidate), std::string(format.extension)};
  }
  return std::nullopt;
}

std::expected<std::optional<Value>, std::string> read_config_file(const std::string& path) {
  const std::optional<ConfigFile> file = find_config_file(path);
  if (!file) return std::nullopt;
  const Format* format = format_named(file->format);
  if (format == nullptr) return std::nullopt;
  std::optional<std::string> text = read_file(file->path);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;

  ParseResult tree = format->parse(*text, file->path);
  if (!tree) return std::unexpected(tree.error() + " in " + file->path);
  return std::optional<Value>(std::move(*tree));
}

}  // namespace zarnic::config
