#include <barrier>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/connect.hpp"
#include "db/migrations.hpp"
#include "db_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using zarnic::Error;
using zarnic::Result;
using zarnic::db::Bytes;
using zarnic::db::connect;
using zarnic::db::Connection;
using zarnic::db::embedded_migrations;
using zarnic::db::Migration;
using zarnic::db::testing::eventually;
using zarnic::db::testing::TempDir;
using Rows = std::vector<std::string>;

std::string hex(const Bytes& bytes) {
  std::string text;
  for (auto byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

// Every row of `sql`, columns as SQLite's text conversion joined by '|'
// (NULL shown as "NULL"). For inspecting a database independently of the
// layer under test.
Rows dump(Connection& connection, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(connection.handle(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(connection.handle());
    return {};
  }
  Rows rows;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      if (i > 0) row += '|';
      const auto* text = sqlite3_column_text(statement, i);
      row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(statement);
  return rows;
}

Connection open_file(const std::string& path) {
  auto connection = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!connection) std::abort();
  return std::move(*connection);
}

void exec(Connection& connection, const std::string& sql) {
  auto done = connection.exec(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().detail;
}

const Migration& migration(std::int64_t version) {
  for (const auto& m : embedded_migrations()) {
    if (m.version == version) return m;
  }
  std::abort();
}

// The ledger as a release that had only migration 1 created it.
void make_version_1_database(const std::string& path) {
  auto db = open_file(path);
  exec(db, R"(CREATE TABLE _zarnic_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL))");
  exec(db, std::string(migration(1).sql));
  exec(db,
       fmt::format("INSERT INTO _zarnic_migrations (version, description, installed_on, success, "
                   "checksum, execution_time) VALUES (1, 'initial', '2024-01-01 00:00:00', TRUE, "
                   "x'{}', 1234)",
                   hex(zarnic::db::sql_checksum(migration(1).sql).value())));
  exec(db, "INSERT INTO users (user_id, created_at) VALUES ('old-user', 100)");
}

const char* const ledger_query =
    "SELECT version, description, installed_on, success, lower(hex(checksum)), execution_time "
    "FROM _zarnic_migrations ORDER BY version";

class ConnectTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.file("zarnic.db");
};

TEST_F(ConnectTest, FreshFileReceivesBothMigrationsAndTheFullSchema) {
  ASSERT_FALSE(std::filesystem::exists(path_));
  auto pool = connect(path_);
  ASSERT_TRUE(pool) << pool.error();
  ASSERT_TRUE(std::filesystem::exists(path_));

  auto db = open_file(path_);
  const auto checksum = [](std::int64_t v) {
    return hex(zarnic::db::sql_checksum(migration(v).sql).value());
  };
  EXPECT_EQ(dump(db,
                 "SELECT version, description, success, lower(hex(checksum)), execution_time >= 0, "
                 "installed_on IS NOT NULL FROM _zarnic_migrations ORDER BY version"),
            (Rows{fmt::format("1|initial|1|{}|1|1", checksum(1)),
                  fmt::format("2|tokens valid from|1|{}|1|1", checksum(2))}));

  // name|type|notnull|default|pk, per table.
  const std::map<std::string, Rows> columns = {
      {"users",
       {"user_id|TEXT|0|NULL|1", "created_at|INTEGER|1|NULL|0", "suspended|INTEGER|1|0|0",
        "suspend_reason|TEXT|0|NULL|0", "tokens_valid_from|INTEGER|1|0|0"}},
      {"devices",
       {"device_id|TEXT|0|NULL|1", "user_id|TEXT|1|NULL|0", "pubkey|BLOB|1|NULL|0",
        "registered_at|INTEGER|1|NULL|0"}},
      {"relationships",
       {"relationship_id|TEXT|0|NULL|1", "user_id|TEXT|1|NULL|0", "peer_id|TEXT|1|NULL|0",
        "publish_topics|TEXT|1|NULL|0", "subscribe_topics|TEXT|1|NULL|0",
        "created_at|INTEGER|1|NULL|0"}},
      {"pending_exchanges",
       {"exchange_id|TEXT|0|NULL|1", "initiator_id|TEXT|1|NULL|0", "responder_id|TEXT|1|NULL|0",
        "initiator_pubkey|BLOB|1|NULL|0", "responder_pubkey|BLOB|0|NULL|0",
        "created_at|INTEGER|1|NULL|0", "expires_at|INTEGER|1|NULL|0"}},
      {"registration_tokens",
       {"token_id|TEXT|0|NULL|1", "token_hash|BLOB|1|NULL|0", "created_at|INTEGER|1|NULL|0",
        "expires_at|INTEGER|1|NULL|0", "max_uses|INTEGER|1|1|0", "uses|INTEGER|1|0|0"}},
      {"recovery_codes",
       {"code_hash|BLOB|0|NULL|1", "user_id|TEXT|1|NULL|0", "created_at|INTEGER|1|NULL|0",
        "used_at|INTEGER|0|NULL|0"}},
      {"_zarnic_migrations",
       {"version|BIGINT|0|NULL|1", "description|TEXT|1|NULL|0",
        "installed_on|TIMESTAMP|1|CURRENT_TIMESTAMP|0", "success|BOOLEAN|1|NULL|0",
        "checksum|BLOB|1|NULL|0", "execution_time|BIGINT|1|NULL|0"}},
  };
  for (const auto& [table, expected] : columns) {
    EXPECT_EQ(dump(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" +
                           table + "')"),
              expected)
        << table;
  }
  EXPECT_EQ(dump(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (Rows{"_zarnic_migrations", "devices", "pending_exchanges", "recovery_codes",
                  "registration_tokens", "relationships", "users"}));

  // The only foreign keys point at users(user_id), with no actions.
  EXPECT_EQ(dump(db,
                 "SELECT m.name, f.\"from\", f.\"table\", f.\"to\", f.on_delete, f.on_update "
                 "FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
                 "WHERE m.type = 'table' ORDER BY m.name"),
            (Rows{"devices|user_id|users|user_id|NO ACTION|NO ACTION",
                  "pending_exchanges|initiator_id|users|user_id|NO ACTION|NO ACTION",
                  "recovery_codes|user_id|users|user_id|NO ACTION|NO ACTION",
                  "relationships|user_id|users|user_id|NO ACTION|NO ACTION"}));
  EXPECT_EQ(
      dump(db,
           "SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
      (Rows{"CREATE INDEX idx_devices_user_id ON devices(user_id)",
            "CREATE INDEX idx_exchanges_expires_at ON pending_exchanges(expires_at)",
            "CREATE INDEX idx_relationships_user_id ON relationships(user_id)"}));
}

TEST_F(ConnectTest, ReconnectingAppliesNothing) {
  ASSERT_TRUE(connect(path_));
  auto db = open_file(path_);
  const auto before = dump(db, ledger_query);
  ASSERT_EQ(before.size(), 2u);
  ASSERT_TRUE(connect(path_));
  EXPECT_EQ(dump(db, ledger_query), before);
}

TEST_F(ConnectTest, DatabaseAtVersion1GetsOnlyTheNewColumn) {
  make_version_1_database(path_);
  auto pool = connect(path_);
  ASSERT_TRUE(pool) << pool.error();

  auto db = open_file(path_);
  const auto ledger = dump(db, ledger_query);
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(ledger[0], fmt::format("1|initial|2024-01-01 00:00:00|1|{}|1234",
                                   hex(zarnic::db::sql_checksum(migration(1).sql).value())));
  EXPECT_EQ(dump(db, "SELECT user_id, created_at, tokens_valid_from FROM users"),
            Rows{"old-user|100|0"});
}

TEST_F(ConnectTest, FailingMigrationIsRolledBackAndReported) {
  make_version_1_database(path_);
  {
    auto db = open_file(path_);
    exec(db, "ALTER TABLE users ADD COLUMN tokens_valid_from INTEGER");
  }
  auto pool = connect(path_);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error(), "while executing migrations: duplicate column name: tokens_valid_from");
  auto db = open_file(path_);
  EXPECT_EQ(dump(db, "SELECT version FROM _zarnic_migrations"), Rows{"1"});
}

// A ledger this build cannot vouch for stops start-up with the operator's message.
struct LedgerCase {
  const char* name;
  const char* tamper;
  const char* error;
};

class RefusedLedger : public ConnectTest, public ::testing::WithParamInterface<LedgerCase> {};

TEST_P(RefusedLedger, StopsWithTheMessage) {
  ASSERT_TRUE(connect(path_));
  {
    auto db = open_file(path_);
    exec(db, GetParam().tamper);
  }
  auto pool = connect(path_);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedLedger,
    ::testing::Values(
        LedgerCase{"unknown_version",
                   "INSERT INTO _zarnic_migrations (version, description, success, checksum, "
                   "execution_time) VALUES (3, 'later', TRUE, x'00', 1)",
                   "migration 3 was previously applied but is missing in the resolved migrations"},
        LedgerCase{"modified_checksum",
                   "UPDATE _zarnic_migrations SET checksum = x'00' WHERE version = 1",
                   "migration 1 was previously applied but has been modified"},
        LedgerCase{
            "partially_applied", "UPDATE _zarnic_migrations SET success = FALSE WHERE version = 2",
            "migration 2 is partially applied; fix and remove row from `_zarnic_migrations` table"},
        // The failed-row check comes first and names the lowest such version.
        LedgerCase{"lowest_partial_wins",
                   "UPDATE _zarnic_migrations SET success = FALSE, checksum = x'00'; "
                   "INSERT INTO _zarnic_migrations (version, description, success, checksum, "
                   "execution_time) VALUES (7, 'later', FALSE, x'00', -1)",
                   "migration 1 is partially applied; fix and remove row from `_zarnic_migrations` "
                   "table"}),
    [](const auto& info) { return std::string(info.param.name); });

// Existing databases record these digests; a script whose bytes change
// would be refused by every one of them.
TEST(MigrationsTest, ScriptsAreFixed) {
  const auto migrations = embedded_migrations();
  ASSERT_EQ(migrations.size(), 2u);
  EXPECT_EQ(migrations[0].version, 1);
  EXPECT_EQ(migrations[0].description, "initial");
  EXPECT_EQ(hex(zarnic::db::sql_checksum(migrations[0].sql).value()),
            "84682ad56961589959771685cf2c4e19bad9765b3961606567744877e8adaaef193ee999eda8df38a6a40d"
            "1011bbd961");
  EXPECT_EQ(migrations[1].version, 2);
  EXPECT_EQ(migrations[1].description, "tokens valid from");
  EXPECT_EQ(hex(zarnic::db::sql_checksum(migrations[1].sql).value()),
            "eede16b24d5fd1e0c8caa22d74735c7bf52cba62e2f4cd2a3e63f077f93ea636a9d64aeffddf4ac264ec64"
            "db3e214238");
}

TEST_F(ConnectTest, PooledConnectionsCarryTheirSettings) {
  auto pool = connect(path_);
  ASSERT_TRUE(pool) << pool.error();
  auto settings = (*pool)->run_blocking([](Connection& c) -> Result<std::string> {
    return dump(c, "SELECT * FROM pragma_foreign_keys, pragma_busy_timeout, pragma_journal_mode")
        .at(0);
  });
  EXPECT_EQ(settings, "1|5000|delete");
}

TEST_F(ConnectTest, PathIsAPlainFileNameNotAUri) {
  // Query and fragment characters are part of the name, and read-only or
  // in-memory requests inside the name have no effect.
  const auto odd = dir_.file("odd?mode=ro#frag.db");
  auto pool = connect(odd);
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_TRUE(std::filesystem::exists(odd));

  // A relative name that starts like a URI is still a file name.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto relative = connect("file:rel.db?mode=memory");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "file:rel.db?mode=memory"));
}

struct OpenFailureCase {
  const char* name;
  const char* path;
  const char* error;
};

class OpenFailure : public ConnectTest, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailure, IsReportedAtConnect) {
  const std::string path = GetParam().path[0] == '\0' ? "" : dir_.file(GetParam().path);
  auto pool = connect(path);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailure,
    ::testing::Values(OpenFailureCase{"missing_folder", "no-such-folder/zarnic.db",
                                      "unable to open database file"},
                      OpenFailureCase{"empty_path", "", "database path is empty"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryDatabaseTest, IsSharedByConcurrentPooledConnections) {
  auto pool = connect(":memory:");
  ASSERT_TRUE(pool) << pool.error();

  // Three jobs hold three connections at once: each writes, then all read.
  constexpr int holders = 3;
  std::barrier all_written(holders);
  std::vector<std::future<Result<std::string>>> jobs;
  for (int i = 0; i < holders; ++i) {
    jobs.push_back(std::async(std::launch::async, [&, i] {
      return (*pool)->run_blocking([&, i](Connection& c) -> Result<std::string> {
        auto written =
            c.exec(fmt::format("INSERT INTO users (user_id, created_at) VALUES ('u{}', {})", i, i));
        all_written.arrive_and_wait();
        if (!written) return std::unexpected(written.error());
        return dump(c, "SELECT count(*) FROM users").at(0);
      });
    }));
  }
  for (auto& job : jobs) EXPECT_EQ(job.get(), "3");
  EXPECT_EQ((*pool)->open_connections(), 3u);
}

TEST(MemoryDatabaseTest, SurvivesThePoolClosingAllItsConnections) {
  zarnic::db::PoolSettings settings;
  settings.idle_timeout = 10ms;
  auto pool = connect(":memory:", settings);
  ASSERT_TRUE(pool) << pool.error();
  ASSERT_TRUE((*pool)->run_blocking([](Connection& c) {
    return c.exec("INSERT INTO users (user_id, created_at) VALUES ('kept', 1)");
  }));
  ASSERT_TRUE(eventually([&] { return (*pool)->open_connections() == 0; }));
  auto kept = (*pool)->run_blocking([](Connection& c) -> Result<std::string> {
    return dump(c, "SELECT user_id FROM users").at(0);
  });
  EXPECT_EQ(kept, "kept");
}

TEST(MemoryDatabaseTest, EachPoolHasItsOwnDatabase) {
  auto first = connect(":memory:");
  auto second = connect(":memory:");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE((*first)->run_blocking([](Connection& c) {
    return c.exec("INSERT INTO users (user_id, created_at) VALUES ('only-first', 1)");
  }));
  auto count = (*second)->run_blocking([](Connection& c) -> Result<std::string> {
    return dump(c, "SELECT count(*) FROM users").at(0);
  });
  EXPECT_EQ(count, "0");
}

}  // namespace
