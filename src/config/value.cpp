#include "config/value.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace zarnic::config {

bool operator==(const Table& a, const Table& b) { return a.entries_ == b.entries_; }

const Value* Table::find(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value* Table::find(std::string_view key) {
  for (auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value& Table::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  return entries_.back().second;
}

void merge_into(Value& base, Value overlay) {
  Table* base_table = base.as_table();
  Table* overlay_table = overlay.as_table();
  if (base_table == nullptr || overlay_table == nullptr) {
    base = std::move(overlay);
    return;
  }
  for (auto& [key, value] : overlay_table->entries()) {
    if (Value* existing = base_table->find(key)) {
      merge_into(*existing, std::move(value));
    } else {
      base_table->set(key, std::move(value));
    }
  }
}

void set_path(Value& root, const std::vector<std::string>& path, Value value) {
  Value* node = &root;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (node->as_table() == nullptr) node->data = Table{};
    Table& table = *node->as_table();
    if (i + 1 == path.size()) {
      table.set(path[i], std::move(value));
      return;
    }
    Value* next = table.find(path[i]);
    if (next == nullptr) next = &table.set(path[i], Value{Table{}, value.origin});
    node = next;
  }
  root = std::move(value);
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits in scientific form, e.g. "-1.25e+03".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  (void)ec;

  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") {
    out.push_back('0');
    return out;
  }
  // The decimal point sits after `exponent + 1` digits.
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe(const Value& value) {
  struct Visitor {
    std::string operator()(const Null&) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::int64_t i) const { return fmt::format("integer `{}`", i); }
    std::string operator()(double d) const { return fmt::format("floating point `{}`", float_text(d)); }
    std::string operator()(const std::string& s) const { return fmt::format("string \"{}\"", s); }
    std::string operator()(const Array&) const { return "sequence"; }
    std::string operator()(const Table&) const { return "map"; }
  };
  return std::visit(Visitor{}, value.data);
}

}  // namespace zarnic::config
