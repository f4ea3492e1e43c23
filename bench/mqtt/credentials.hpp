#pragma once
// Client identities for brokers that authenticate: one client id and one
// password per client, read from a text file.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zarnic::mqtt_load {

struct Credential {
  std::string client_id;
  std::string password;
};

// Reads one "client_id password" pair per line, separated by blanks; empty
// lines and lines starting with '#' are skipped. The error names the line
// number of the first malformed line (a missing or extra field).
std::expected<std::vector<Credential>, std::string> parse_credentials(std::string_view text);

// parse_credentials on a file's content; the error also says when the file
// cannot be read or holds no credential at all.
std::expected<std::vector<Credential>, std::string> read_credentials(const std::string& path);

}  // namespace zarnic::mqtt_load
