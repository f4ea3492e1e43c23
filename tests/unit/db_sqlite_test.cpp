#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/sqlite.hpp"
#include "db_test_support.hpp"

namespace {

using zarnic::Error;
using zarnic::db::Bytes;
using zarnic::db::Connection;
using zarnic::db::Statement;

Connection open_memory() {
  auto connection = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!connection) std::abort();
  return std::move(*connection);
}

// The single row of `sql`, stepped onto.
Statement row_of(Connection& connection, const std::string& sql) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement.has_value()) << sql;
  auto row = statement->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  return std::move(*statement);
}

// Reading a column either decodes or fails with a Database error naming
// the storage classes involved.
struct DecodeCase {
  const char* select;
  const char* reader;
  // The failure text expected, or null when the read must succeed.
  const char* error;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.select << " as " << c.reader; }

std::optional<Error> read_with(const Statement& s, const std::string& reader) {
  auto error_of = [](const auto& result) -> std::optional<Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  if (reader == "text") return error_of(s.column_text(0));
  if (reader == "int64") return error_of(s.column_int64(0));
  if (reader == "bool") return error_of(s.column_bool(0));
  if (reader == "blob") return error_of(s.column_blob(0));
  if (reader == "optional_text") return error_of(s.column_optional_text(0));
  if (reader == "optional_blob") return error_of(s.column_optional_blob(0));
  std::abort();
}

class ColumnDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ColumnDecoding, IsStrictAboutStorageClass) {
  const auto& c = GetParam();
  auto connection = open_memory();
  auto statement = row_of(connection, c.select);
  const auto error = read_with(statement, c.reader);
  if (c.error == nullptr) {
    EXPECT_FALSE(error.has_value()) << error->detail;
  } else {
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, Error::Kind::database);
    EXPECT_EQ(error->detail, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ColumnDecoding,
    ::testing::Values(DecodeCase{"SELECT 'a' AS v", "text", nullptr},
                      DecodeCase{"SELECT NULL AS v", "text",
                                 "error decoding column 0 (`v`): expected TEXT, found NULL"},
                      DecodeCase{"SELECT 7 AS v", "text",
                                 "error decoding column 0 (`v`): expected TEXT, found INTEGER"},
                      DecodeCase{"SELECT x'61' AS v", "text",
                                 "error decoding column 0 (`v`): expected TEXT, found BLOB"},
                      DecodeCase{"SELECT 7 AS v", "int64", nullptr},
                      DecodeCase{"SELECT '7' AS v", "int64",
                                 "error decoding column 0 (`v`): expected INTEGER, found TEXT"},
                      DecodeCase{"SELECT 1.5 AS v", "int64",
                                 "error decoding column 0 (`v`): expected INTEGER, found REAL"},
                      DecodeCase{"SELECT NULL AS v", "bool",
                                 "error decoding column 0 (`v`): expected INTEGER, found NULL"},
                      DecodeCase{"SELECT x'' AS v", "blob", nullptr},
                      DecodeCase{"SELECT 'abc' AS v", "blob",
                                 "error decoding column 0 (`v`): expected BLOB, found TEXT"},
                      DecodeCase{"SELECT NULL AS v", "optional_text", nullptr},
                      DecodeCase{"SELECT 3 AS v", "optional_text",
                                 "error decoding column 0 (`v`): expected TEXT, found INTEGER"},
                      DecodeCase{"SELECT NULL AS v", "optional_blob", nullptr},
                      DecodeCase{"SELECT 'k' AS v", "optional_blob",
                                 "error decoding column 0 (`v`): expected BLOB, found TEXT"}));

TEST(StatementTest, BoundValuesComeBackWithTheirStorageClass) {
  auto connection = open_memory();
  auto statement = connection.prepare("SELECT ?, ?, ?, ?, ?, ?, ?, typeof(?4)");
  ASSERT_TRUE(statement);
  const std::string text_with_nul("a\0b", 3);
  const Bytes blob{0x00, 0xff, 0x10};
  statement->bind_text(1, text_with_nul)
      .bind_blob(2, blob)
      .bind_int64(3, INT64_MIN)
      .bind_blob(4, Bytes{})
      .bind_bool(5, true)
      .bind_optional_text(6, std::nullopt)
      .bind_optional_blob(7, Bytes{0x01});
  ASSERT_EQ(statement->step(), true);

  EXPECT_EQ(statement->column_text(0), text_with_nul);
  EXPECT_EQ(statement->column_blob(1), blob);
  EXPECT_EQ(statement->column_int64(2), INT64_MIN);
  // An empty byte string stays a BLOB; it must not turn into NULL.
  EXPECT_EQ(statement->column_text(7), "blob");
  EXPECT_EQ(statement->column_blob(3), Bytes{});
  EXPECT_EQ(statement->column_int64(4), 1);
  EXPECT_EQ(statement->column_optional_text(5).value(), std::nullopt);
  EXPECT_EQ(statement->column_optional_blob(6).value(), Bytes{0x01});
  EXPECT_EQ(statement->step(), false);
}

TEST(StatementTest, FailedBindIsReportedByStep) {
  auto connection = open_memory();
  auto statement = connection.prepare("SELECT ?");
  ASSERT_TRUE(statement);
  statement->bind_int64(2, 1).bind_int64(1, 1);
  auto row = statement->step();
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error(), Error::database("column index out of range"));
}

TEST(StatementTest, ExecuteCountsChangedRows) {
  auto connection = open_memory();
  ASSERT_TRUE(connection.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  auto statement = connection.prepare("DELETE FROM t WHERE x >= ?");
  ASSERT_TRUE(statement);
  EXPECT_EQ(statement->bind_int64(1, 2).execute(), 2u);
  EXPECT_EQ(connection.changes(), 2u);
}

TEST(StatementCacheTest, ReusedStatementStartsAfreshAndNestedUseGetsItsOwn) {
  auto connection = open_memory();
  ASSERT_TRUE(connection.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2);"));
  const std::string sql = "SELECT x FROM t WHERE x >= ? ORDER BY x";
  {
    auto first = connection.prepare(sql);
    ASSERT_TRUE(first);
    first->bind_int64(1, 1);
    ASSERT_EQ(first->step(), true);

    // The same text while the first is mid-iteration: an independent statement.
    auto second = connection.prepare(sql);
    ASSERT_TRUE(second);
    second->bind_int64(1, 2);
    ASSERT_EQ(second->step(), true);
    EXPECT_EQ(second->column_int64(0), 2);
    EXPECT_EQ(first->column_int64(0), 1);
    ASSERT_EQ(first->step(), true);
    EXPECT_EQ(first->column_int64(0), 2);
  }
  // Reused from the cache: reset, and the old binding is gone (NULL matches nothing).
  auto again = connection.prepare(sql);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->step(), false);
}

TEST(StatementCacheTest, SurvivesMovingTheConnection) {
  auto connection = open_memory();
  std::optional<Connection> moved;
  auto statement = connection.prepare("SELECT 5");
  ASSERT_TRUE(statement);
  moved = std::move(connection);
  ASSERT_EQ(statement->step(), true);
  EXPECT_EQ(statement->column_int64(0), 5);
  statement = moved->prepare("SELECT 6").value();
  ASSERT_EQ(statement->step(), true);
  EXPECT_EQ(statement->column_int64(0), 6);
}

TEST(ConnectionTest, ReportsSqliteMessages) {
  auto connection = open_memory();
  EXPECT_EQ(connection.prepare("SELEC 1").error(), Error::database("near \"SELEC\": syntax error"));
  EXPECT_EQ(connection.exec("INSERT INTO missing VALUES (1)").error(),
            Error::database("no such table: missing"));
  EXPECT_EQ(connection.prepare("SELECT 1; SELECT 2").error().kind, Error::Kind::database);
}

TEST(ConnectionTest, OpenFailsWithSqliteMessageWhenFolderIsMissing) {
  zarnic::db::testing::TempDir dir;
  auto connection = Connection::open(dir.file("no-such-folder/db.sqlite"),
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), Error::database("unable to open database file"));
}

TEST(ConnectionTest, AliveUnlessATransactionWasLeftOpen) {
  auto connection = open_memory();
  EXPECT_TRUE(connection.is_alive());
  ASSERT_TRUE(connection.exec("BEGIN"));
  EXPECT_TRUE(connection.in_transaction());
  EXPECT_FALSE(connection.is_alive());
}

}  // namespace
