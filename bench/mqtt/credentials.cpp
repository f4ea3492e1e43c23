#include "credentials.hpp"

#include <fstream>
#include <sstream>

namespace zarnic::mqtt_load {
namespace {

// The blank-separated fields of one line.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  constexpr std::string_view blanks = " \t\r";
  for (auto start = line.find_first_not_of(blanks); start != std::string_view::npos;
       start = line.find_first_not_of(blanks, start)) {
    const auto end = std::min(line.find_first_of(blanks, start), line.size());
    fields.push_back(line.substr(start, end - start));
    start = end;
  }
  return fields;
}

}  // namespace

std::expected<std::vector<Credential>, std::string> parse_credentials(std::string_view text) {
  std::vector<Credential> credentials;
  std::size_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    const auto fields = fields_of(text.substr(at, end - at));
    at = end + 1;
    ++number;
    if (fields.empty() || fields[0].starts_with('#')) continue;
    if (fields.size() != 2) {
      return std::unexpected("credentials line " + std::to_string(number) + ": expected 'client_id password', got " +
                             std::to_string(fields.size()) + " fields");
    }
    credentials.push_back(Credential{std::string(fields[0]), std::string(fields[1])});
  }
  return credentials;
}

std::expected<std::vector<Credential>, std::string> read_credentials(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected("cannot read credentials file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  auto credentials = parse_credentials(text.str());
  if (credentials && credentials->empty()) return std::unexpected("no credentials in " + path);
  return credentials;
}

}  // namespace zarnic::mqtt_load
