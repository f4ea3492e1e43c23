// Fuzzes the environment-file parser on a private environment (a map that
// starts with a few variables), and the path quoting used in its messages.
// Every name applied must have the documented name syntax; a syntax error
// must name a line of the text; a quoted path must be well-formed UTF-8
// between quotes, with no control character left unescaped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/env_file.hpp"
#include "fuzz_check.hpp"

namespace {

using zarnic::fuzz::fail;

bool is_name(std::string_view name) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (name.empty() || !letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '.') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> environment{{"HOME", "/home/device"}, {"EMPTY", ""}, {"A.B", "dotted"}};

  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  };
  auto apply = [&](const std::string& name, const std::string& value) -> std::expected<void, std::string> {
    if (!is_name(name)) fail("applied name outside the name syntax", name);
    environment.try_emplace(name, value);
    return {};
  };

  auto parsed = zarnic::cli::parse_env_text(text, lookup, apply);
  if (!parsed) {
    constexpr std::string_view prefix = "syntax error on line ";
    const std::string& why = parsed.error();
    if (!why.starts_with(prefix)) fail("unknown error", why);
    const std::size_t lines = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    const std::size_t line = std::strtoull(why.c_str() + prefix.size(), nullptr, 10);
    if (line == 0 || line > lines) fail("error names a line outside the text", why);
  }

  const std::string quoted = zarnic::cli::quote_path(text);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"' || !zarnic::fuzz::is_utf8(quoted)) {
    fail("quoted path malformed", quoted);
  }
  for (unsigned char c : quoted) {
    if (c < 0x20 || c == 0x7F) fail("control character in quoted path", quoted);
  }
  return 0;
}
