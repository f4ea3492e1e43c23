#include "db/probe.hpp"

#include <fmt/format.h>
#include <string>

namespace zarnic::db {

namespace {

Result<std::int64_t> single_integer(Connection& c, std::string_view sql) {
  auto statement = c.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(Error::database(fmt::format("no row from {}", sql)));
  return statement->column_int64(0);
}

Result<void> read_and_rewrite(Connection& c) {
  if (auto read = single_integer(c, "SELECT count(*) FROM sqlite_master"); !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (auto begun = c.exec("BEGIN IMMEDIATE"); !begun) return begun;
  Result<void> written;
  auto version = single_integer(c, "PRAGMA user_version");
  if (!version) {
    written = std::unexpected(std::move(version.error()));
  } else {
    written = c.exec(fmt::format("PRAGMA user_version = {}", *version));
  }
  if (written) written = c.exec("COMMIT");
  if (!written && c.in_transaction()) (void)c.exec("ROLLBACK");
  return written;
}

}  // namespace

boost::asio::awaitable<Result<void>> probe(std::shared_ptr<Pool> pool) {
  auto job = [](Connection& c) { return read_and_rewrite(c); };
  co_return co_await pool->run_write(std::move(job));
}

}  // namespace zarnic::db
