#include "db/migrations.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace zarnic::db {

namespace {

constexpr std::string_view create_ledger_sql = R"(CREATE TABLE IF NOT EXISTS _zarnic_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
))";

std::unexpected<std::string> failed(const Error& error) {
  return std::unexpected("while executing migrations: " + error.detail);
}

Result<void> run_in_transaction(Connection& connection, const Migration& migration,
                                const Bytes& checksum) {
  if (auto begun = connection.exec("BEGIN"); !begun) return begun;
  if (auto ran = connection.exec(migration.sql); !ran) return ran;
  auto insert = connection.prepare(
      "INSERT INTO _zarnic_migrations (version, description, success, checksum, execution_time) "
      "VALUES (?, ?, TRUE, ?, -1)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  auto inserted = insert->bind_int64(1, migration.version)
                      .bind_text(2, migration.description)
                      .bind_blob(3, checksum)
                      .execute();
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return connection.exec("COMMIT");
}

// Runs the script and its ledger row in one transaction, then records how
// long that took.
std::expected<void, std::string> apply_one(Connection& connection, const Migration& migration,
                                           const Bytes& checksum) {
  const auto started = std::chrono::steady_clock::now();
  auto applied = run_in_transaction(connection, migration, checksum);
  if (!applied) {
    // A failed statement may already have ended the transaction; a second
    // failure here changes nothing.
    if (connection.in_transaction()) (void)connection.exec("ROLLBACK");
    return failed(applied.error());
  }

  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started);
  auto update =
      connection.prepare("UPDATE _zarnic_migrations SET execution_time = ? WHERE version = ?");
  if (!update) return failed(update.error());
  auto timed = update->bind_int64(1, static_cast<std::int64_t>(elapsed.count()))
                   .bind_int64(2, migration.version)
                   .execute();
  if (!timed) return failed(timed.error());
  return {};
}

struct LedgerRow {
  std::int64_t version;
  Bytes checksum;
};

Result<std::optional<std::int64_t>> lowest_failed_version(Connection& connection) {
  auto statement = connection.prepare(
      "SELECT version FROM _zarnic_migrations WHERE success = FALSE ORDER BY version LIMIT 1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::int64_t>{};
  auto version = statement->column_int64(0);
  if (!version) return std::unexpected(std::move(version.error()));
  return std::optional(*version);
}

Result<std::vector<LedgerRow>> ledger_rows(Connection& connection) {
  auto statement =
      connection.prepare("SELECT version, checksum FROM _zarnic_migrations ORDER BY version");
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<LedgerRow> rows;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto version = statement->column_int64(0);
    if (!version) return std::unexpected(std::move(version.error()));
    auto checksum = statement->column_blob(1);
    if (!checksum) return std::unexpected(std::move(checksum.error()));
    rows.push_back({*version, std::move(*checksum)});
  }
  return rows;
}

}  // namespace

std::span<const Migration> embedded_migrations() {
  static const std::vector<Migration> migrations = [] {
    std::vector<Migration> list;
    for (const auto& script : detail::embedded_scripts()) {
      list.push_back({script.version, script.description,
                      std::string_view(reinterpret_cast<const char*>(script.bytes), script.size)});
    }
    std::ranges::sort(list, {}, &Migration::version);
    return list;
  }();
  return migrations;
}

std::optional<Bytes> sql_checksum(std::string_view sql) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(sql.data(), sql.size(), digest.data(), &size, EVP_sha384(), nullptr) != 1) {
    return std::nullopt;
  }
  digest.resize(size);
  return digest;
}

std::expected<void, std::string> apply_migrations(Connection& connection) {
  if (auto created = connection.exec(create_ledger_sql); !created) return failed(created.error());

  auto partial = lowest_failed_version(connection);
  if (!partial) return failed(partial.error());
  if (*partial) {
    return std::unexpected(
        fmt::format("migration {} is partially applied; fix and remove row from `{}` table",
                    **partial, migrations_table));
  }

  auto applied = ledger_rows(connection);
  if (!applied) return failed(applied.error());
  const auto migrations = embedded_migrations();
  for (const auto& row : *applied) {
    const bool known = std::ranges::any_of(
        migrations, [&](const Migration& m) { return m.version == row.version; });
    if (!known) {
      return std::unexpected(fmt::format(
          "migration {} was previously applied but is missing in the resolved migrations",
          row.version));
    }
  }

  for (const auto& migration : migrations) {
    auto checksum = sql_checksum(migration.sql);
    if (!checksum) return std::unexpected("could not compute the checksum of a migration");
    const auto recorded = std::ranges::find(*applied, migration.version, &LedgerRow::version);
    if (recorded != applied->end()) {
      if (recorded->checksum != *checksum) {
        return std::unexpected(fmt::format(
            "migration {} was previously applied but has been modified", migration.version));
      }
      continue;
    }
    if (auto done = apply_one(connection, migration, *checksum); !done) return done;
  }
  return {};
}

}  // namespace zarnic::db
