#pragma once
// The configuration tree: what every file format and the environment source
// produce, and what the loader merges and converts into `Config`.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zarnic::config {

struct Value;

// An ordered table: keys keep the order in which a source wrote them.
class Table {
 public:
  using Entry = std::pair<std::string, Value>;

  // The value at `key`, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Replaces the value at `key`, or appends it when the key is new.
  Value& set(std::string key, Value value);

  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }
  bool empty() const;
  std::size_t size() const;

  // Same keys with equal values in the same order. Defined where Value is
  // complete: clang 14 cannot default it while Value is only declared.
  friend bool operator==(const Table& a, const Table& b);

 private:
  std::vector<Entry> entries_;
};

using Array = std::vector<Value>;
struct Null {
  bool operator==(const Null&) const = default;
};

// One node of the tree. `origin` names the file a value came from, and is
// empty for values from the environment.
struct Value {
  using Data = std::variant<Null, bool, std::int64_t, double, std::string, Array, Table>;

  Data data;
  std::string origin;

  Value() = default;
  Value(Data d, std::string o = {}) : data(std::move(d)), origin(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<Null>(data); }
  const Table* as_table() const { return std::get_if<Table>(&data); }
  Table* as_table() { return std::get_if<Table>(&data); }
  const std::string* as_string() const { return std::get_if<std::string>(&data); }

  // Compares contents only; where a value came from does not matter.
  bool operator==(const Value& other) const { return data == other.data; }
};

// Out of the class body, where Value is complete (clang needs it so).
inline bool Table::empty() const { return entries_.empty(); }
inline std::size_t Table::size() const { return entries_.size(); }

// Merges `overlay` into `base`: tables merge key by key, any other value
// replaces what `base` held at that key.
void merge_into(Value& base, Value overlay);

// Sets `value` at the dotted-key `path` inside `root`, creating tables along
// the way and replacing any non-table value that stands in the way.
void set_path(Value& root, const std::vector<std::string>& path, Value value);

// Text form of a float as the configuration shows it in a text key:
// positional notation, shortest digits that read back to the same value,
// no trailing ".0" (1e3 gives "1000", 0.5 gives "0.5").
std::string float_text(double value);

// A short description of a value for error messages, e.g. `string "abc"`,
// `integer `5``, `map`.
std::string describe(const Value& value);

}  // namespace zarnic::config
