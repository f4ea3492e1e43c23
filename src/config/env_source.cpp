#include "config/env_source.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "util/utf8.hpp"

extern char** environ;

namespace zarnic::config {
namespace {

constexpr std::string_view prefix = "zarnic__";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal float grammar: [+-] (digits [. [digits]] | . digits) [(e|E) [+-] digits],
// or inf / infinity / nan in any case.
bool reads_as_float(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity") ||
      equals_ignoring_case(body, "nan")) {
    return true;
  }
  const auto e_pos = body.find_first_of("eE");
  std::string_view mantissa = body.substr(0, e_pos);
  const auto dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  if (!whole.empty() && !all_digits(whole)) return false;
  if (!frac.empty() && !all_digits(frac)) return false;
  if (whole.empty() && frac.empty()) return false;
  if (e_pos != std::string_view::npos) {
    std::string_view exp = body.substr(e_pos + 1);
    if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) exp.remove_prefix(1);
    if (!all_digits(exp)) return false;
  }
  return true;
}

double parse_float(std::string_view s) {
  // strtod accepts exactly the forms admitted above (and more); the text is
  // already validated, so its result is the value.
  return std::strtod(std::string(s).c_str(), nullptr);
}

}  // namespace

EnvVars process_environment() {
  EnvVars vars;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return vars;
}

Value typed_env_value(std::string_view text) {
  if (equals_ignoring_case(text, "true")) return Value{true};
  if (equals_ignoring_case(text, "false")) return Value{false};

  // Signed decimal integer: an optional sign, then digits only.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (all_digits(digits)) {
    const std::string_view number = text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec == std::errc{} && end == number.data() + number.size()) return Value{value};
  }
  if (reads_as_float(text)) return Value{parse_float(text)};
  return Value{std::string(text)};
}

Value env_source(const EnvVars& vars) {
  Value root{Table{}};
  for (const auto& [name, value] : vars) {
    if (name.size() <= prefix.size() || !equals_ignoring_case(std::string_view(name).substr(0, prefix.size()), prefix)) {
      continue;
    }
    if (!util::is_valid_utf8(name) || !util::is_valid_utf8(value)) continue;

    const std::string key = lower(std::string_view(name).substr(prefix.size()));
    std::vector<std::string> path;
    std::size_t start = 0;
    bool empty_part = false;
    while (true) {
      const auto sep = key.find("__", start);
      std::string part = key.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
      empty_part = empty_part || part.empty();
      path.push_back(std::move(part));
      if (sep == std::string::npos) break;
      start = sep + 2;
    }
    if (empty_part) continue;
    set_path(root, path, typed_env_value(value));
  }
  return root;
}

}  // namespace zarnic::config
