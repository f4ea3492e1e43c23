#pragma once
// The schema migrations embedded in the binary, and the step that brings a
// database up to date with them.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace zarnic::db {

// The ledger table that records applied migrations.
inline constexpr std::string_view migrations_table = "_zarnic_migrations";

struct Migration {
  std::int64_t version;
  std::string_view description;
  // The exact bytes of the script; its checksum covers them.
  std::string_view sql;
};

// The embedded migrations in ascending version order.
std::span<const Migration> embedded_migrations();

// The SHA-384 digest (48 bytes) of `sql`; nullopt only if OpenSSL fails.
std::optional<Bytes> sql_checksum(std::string_view sql);

// Applies every embedded migration the ledger lacks, each in its own
// transaction together with its ledger row. Refuses (with the operator-facing
// message as the error) a ledger with a failed row, with a version not
// embedded here, or with a checksum that differs from the embedded script.
std::expected<void, std::string> apply_migrations(Connection& connection);

namespace detail {
// One script as the build embeds it.
struct EmbeddedScript {
  std::int64_t version;
  const char* description;
  const unsigned char* bytes;
  std::size_t size;
};
// Defined by the generated source, in file name order.
std::span<const EmbeddedScript> embedded_scripts();
}  // namespace detail

}  // namespace zarnic::db
