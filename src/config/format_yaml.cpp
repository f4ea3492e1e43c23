// YAML reader: builds the tree from yaml-cpp's parse events and types plain
// scalars by the YAML 1.2 core schema (yaml-cpp hands every scalar over as
// text).

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <expected>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "config/formats.hpp"

namespace zarnic::config {
namespace {

// Maps and sequences may nest this deep, the root counting as one.
constexpr std::size_t kMaxDepth = 128;
// Aliases let a small file name a huge tree; building stops past this many
// values instead of expanding it.
constexpr std::size_t kMaxValues = 100'000;

constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";

bool is_digit(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0' < base;
  if (base != 16) return false;
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_digits(std::string_view text, int base) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_digit(c, base)) return false;
  }
  return true;
}

bool is_null_text(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<bool> bool_of(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

// A float from text already checked to have float syntax; values beyond the
// range of double become infinity or zero, as strtod rounds them.
double to_double(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
  return value;
}

// Core-schema integers: decimal with an optional sign, 0o octal, 0x hex.
// Integers beyond the signed 64-bit range become doubles.
std::optional<Value::Data> integer_of(std::string_view text) {
  int base = 10;
  std::string_view digits = text;
  bool negative = false;
  if (text.starts_with("0o") || text.starts_with("0x")) {
    base = text[1] == 'o' ? 8 : 16;
    digits.remove_prefix(2);
  } else if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    digits.remove_prefix(1);
  }
  if (!all_digits(digits, base)) return std::nullopt;

  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (ec == std::errc{}) {
    if (magnitude <= kMax) {
      const auto value = static_cast<std::int64_t>(magnitude);
      return negative ? -value : value;
    }
    if (negative && magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  }
  if (base == 10) return to_double(text);
  double value = 0;
  for (const char c : digits) {
    const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * base + digit;
  }
  return value;
}

// Core-schema floats: [-+]?(.digits|digits[.digits?])([eE][-+]?digits)?,
// [-+]?.inf in three spellings, .nan in three spellings.
std::optional<double> float_of(std::string_view text) {
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  const auto exponent = rest.find_first_of("eE");
  const auto mantissa = rest.substr(0, exponent);
  const auto dot = mantissa.find('.');
  const auto whole = mantissa.substr(0, dot);
  const auto fraction = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  const bool mantissa_ok = dot == std::string_view::npos
                               ? all_digits(whole, 10)
                               : (whole.empty() ? all_digits(fraction, 10)
                                                : all_digits(whole, 10) && (fraction.empty() || all_digits(fraction, 10)));
  if (!mantissa_ok) return std::nullopt;
  if (exponent != std::string_view::npos) {
    auto power = rest.substr(exponent + 1);
    if (!power.empty() && (power.front() == '-' || power.front() == '+')) power.remove_prefix(1);
    if (!all_digits(power, 10)) return std::nullopt;
  }
  return to_double(text);
}

std::string position(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

// Thrown by the builder from inside yaml-cpp's callbacks; caught in parse_yaml.
struct BuildError {
  std::string message;
};

[[noreturn]] void fail(std::string_view message, const YAML::Mark& mark) {
  throw BuildError{fmt::format("{}{}", message, position(mark))};
}

// Quoted, block and `!!str` scalars stay text; plain ones are typed by the
// core schema; `!!null`, `!!bool`, `!!int` and `!!float` must read as their
// type. Other tags are application types this reader does not know, so their
// text is kept.
Value::Data scalar_data(const std::string& text, const std::string& tag, const YAML::Mark& mark) {
  if (tag == "?") {
    if (is_null_text(text)) return Null{};
    if (const auto b = bool_of(text)) return *b;
    if (auto i = integer_of(text)) return std::move(*i);
    if (const auto f = float_of(text)) return *f;
    return text;
  }
  std::optional<Value::Data> typed;
  std::string_view name;
  if (tag == kTagNull) {
    name = "!!null";
    if (is_null_text(text)) typed = Null{};
  } else if (tag == kTagBool) {
    name = "!!bool";
    if (const auto b = bool_of(text)) typed = *b;
  } else if (tag == kTagInt) {
    name = "!!int";
    typed = integer_of(text);
  } else if (tag == kTagFloat) {
    name = "!!float";
    if (const auto f = float_of(text)) typed = *f;
  } else {
    return text;
  }
  if (!typed) fail(fmt::format("invalid {} value \"{}\"", name, text), mark);
  return std::move(*typed);
}

// Builds the tree straight from yaml-cpp's parse events. Working on events
// rather than on YAML::Node lets it stop at the first extra document (some
// malformed texts make yaml-cpp yield empty documents without end), bound the
// depth, and bound what aliases expand to before copying anything.
class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(const std::string& origin) : origin_(origin) {}

  // The root after the first document, or null when it held nothing.
  Value take_root() { return std::move(root_); }
  void expect_no_more_documents() { extra_document_ = true; }

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (extra_document_) fail("expected a single document, found another", mark);
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (at_key()) fail("map key is empty", mark);
    count(1, mark);
    place(Value(Null{}, origin_), anchor, mark, 1, std::nullopt);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    if (at_key()) {
      count(1, mark);
      remember(anchor, Value(text, origin_), 1, text);
      frames_.back().key = text;
      return;
    }
    count(1, mark);
    place(Value(scalar_data(text, tag, mark), origin_), anchor, mark, 1, text);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (anchor >= anchors_.size() || !anchors_[anchor]) {
      fail("alias refers to a node that contains it", mark);
    }
    const Anchored& target = *anchors_[anchor];
    if (at_key()) {
      if (!target.text) fail("map key must be a scalar", mark);
      count(1, mark);
      frames_.back().key = *target.text;
      return;
    }
    count(target.size, mark);
    place(Value(target.value), YAML::NullAnchor, mark, target.size, target.text);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Value(Array{}, origin_), anchor, mark);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Value(Table{}, origin_), anchor, mark);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    Value value;
    YAML::anchor_t anchor;
    YAML::Mark mark;
    std::size_t count_at_start;
    std::optional<std::string> key;
  };

  struct Anchored {
    Value value;
    std::size_t size;                 // values it expands to
    std::optional<std::string> text;  // scalar text, for use as a key
  };

  bool at_key() const {
    return !frames_.empty() && frames_.back().value.as_table() != nullptr && !frames_.back().key;
  }

  void count(std::size_t values, const YAML::Mark& mark) {
    count_ += values;
    if (count_ > kMaxValues) fail(fmt::format("document expands to more than {} values", kMaxValues), mark);
  }

  void open(Value container, YAML::anchor_t anchor, const YAML::Mark& mark) {
    if (at_key()) fail("map key must be a scalar", mark);
    if (frames_.empty() && container.as_table() == nullptr) fail("expected a map at the top level", mark);
    if (frames_.size() + 1 > kMaxDepth) fail(fmt::format("nesting deeper than {} levels", kMaxDepth), mark);
    count(1, mark);
    frames_.push_back(Frame{std::move(container), anchor, mark, count_ - 1, std::nullopt});
  }

  void close() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    place(std::move(frame.value), frame.anchor, frame.mark, count_ - frame.count_at_start, std::nullopt);
  }

  // Places a complete node, already counted, in its parent (or as the root)
  // and records its anchor. `size` is how many values it holds, itself
  // included.
  void place(Value value, YAML::anchor_t anchor, const YAML::Mark& mark, std::size_t size,
             std::optional<std::string> text) {
    if (frames_.empty() && value.as_table() == nullptr && !value.is_null()) {
      fail("expected a map at the top level", mark);
    }
    remember(anchor, value, size, std::move(text));
    if (frames_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& parent = frames_.back();
    if (auto* array = std::get_if<Array>(&parent.value.data)) {
      array->push_back(std::move(value));
      return;
    }
    parent.value.as_table()->set(std::move(*parent.key), std::move(value));
    parent.key.reset();
  }

  void remember(YAML::anchor_t anchor, const Value& value, std::size_t size, std::optional<std::string> text) {
    if (anchor == YAML::NullAnchor) return;
    if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
    anchors_[anchor] = Anchored{value, size, std::move(text)};
  }

  const std::string& origin_;
  Value root_;
  std::vector<Frame> frames_;
  std::vector<std::optional<Anchored>> anchors_;
  std::size_t count_ = 0;
  bool extra_document_ = false;
};

}  // namespace

ParseResult parse_yaml(std::string_view text, const std::string& origin) {
  try {
    std::istringstream input{std::string(text)};
    YAML::Parser parser(input);
    TreeBuilder builder(origin);
    if (!parser.HandleNextDocument(builder)) return Value(Table{}, origin);
    Value root = builder.take_root();
    builder.expect_no_more_documents();
    parser.HandleNextDocument(builder);
    if (root.is_null()) return Value(Table{}, origin);
    return root;
  } catch (const BuildError& e) {
    return std::unexpected(e.message);
  } catch (const YAML::Exception& e) {
    return std::unexpected(e.msg + position(e.mark));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace zarnic::config
