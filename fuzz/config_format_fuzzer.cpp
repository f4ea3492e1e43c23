// Fuzzes one configuration file reader, chosen when building
// (ZARNIC_FUZZ_FORMAT names parse_ini, parse_ron, parse_json5 or
// parse_yaml). A text that reads must give a table at the root, and every
// value of the tree must carry the origin it was read with.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "config/formats.hpp"
#include "config/value.hpp"
#include "fuzz_check.hpp"

#ifndef ZARNIC_FUZZ_FORMAT
#error "define ZARNIC_FUZZ_FORMAT as the reader to fuzz, e.g. parse_ini"
#endif

namespace {

using namespace zarnic::config;
using zarnic::fuzz::fail;

constexpr std::string_view origin = "fuzz.conf";

void check_origins(const Value& value, std::size_t depth) {
  if (value.origin != origin) fail("value without its origin", value.origin);
  if (depth > 10'000) fail("tree deeper than any reader allows");
  if (const auto* array = std::get_if<Array>(&value.data)) {
    for (const Value& element : *array) check_origins(element, depth + 1);
  } else if (const auto* table = std::get_if<Table>(&value.data)) {
    for (const auto& [key, member] : table->entries()) check_origins(member, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = ZARNIC_FUZZ_FORMAT(text, std::string(origin));
  if (!tree) return 0;
  if (tree->as_table() == nullptr) fail("root is not a table", describe(*tree));
  check_origins(*tree, 0);
  return 0;
}
