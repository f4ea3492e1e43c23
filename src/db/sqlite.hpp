#pragma once
// A thin owning layer over the SQLite C API: connections, prepared
// statements with positional binding, and column readers that decode
// strictly by storage class. Every failure is an Error of kind Database
// carrying SQLite's message; nothing here throws.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zarnic::db {

using Bytes = std::vector<std::uint8_t>;

class Connection;

namespace detail {
// A statement kept prepared by its connection for reuse.
struct CachedStatement {
  sqlite3_stmt* handle;
  bool in_use;
};
}  // namespace detail

// One prepared statement. Parameters are numbered from 1, result columns
// from 0. A statement is used by one thread at a time, like its connection,
// and must not outlive it (moving the connection is fine).
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Finalizes the statement, or resets it for reuse when it came from the
  // connection's statement cache.
  ~Statement();

  // The bind calls chain; a failing bind is remembered and reported by the
  // next step() or execute(). Text and blobs are copied.
  Statement& bind_text(int index, std::string_view value);
  Statement& bind_blob(int index, std::span<const std::uint8_t> value);
  Statement& bind_int64(int index, std::int64_t value);
  Statement& bind_bool(int index, bool value);
  Statement& bind_null(int index);
  Statement& bind_optional_text(int index, const std::optional<std::string>& value);
  Statement& bind_optional_blob(int index, const std::optional<Bytes>& value);

  // Advances to the next row: true when a row is available, false when the
  // statement has finished.
  Result<bool> step();

  // Runs the statement to completion and returns the number of rows it
  // inserted, updated or deleted.
  Result<std::uint64_t> execute();

  // Column readers for the current row. A value of another storage class,
  // or NULL where no option is allowed, is a Database error naming the column.
  Result<std::string> column_text(int index) const;
  Result<std::int64_t> column_int64(int index) const;
  // An INTEGER: 0 is false, anything else true.
  Result<bool> column_bool(int index) const;
  Result<Bytes> column_blob(int index) const;
  Result<std::optional<std::string>> column_optional_text(int index) const;
  Result<std::optional<Bytes>> column_optional_blob(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* handle, detail::CachedStatement* cache_entry)
      : handle_(handle), cache_entry_(cache_entry) {}

  Error mismatch(int index, int wanted_type) const;
  Error last_error() const;
  void release() noexcept;

  sqlite3_stmt* handle_;
  // The cache slot this statement borrows, or null when the statement is
  // owned and finalized on release.
  detail::CachedStatement* cache_entry_;
  // First failed bind: SQLite result code, 0 when all binds succeeded.
  int bind_error_ = 0;
};

// An open database connection. Move-only; closing happens in the
// destructor. Used by one thread at a time.
class Connection {
 public:
  // SQLITE_OPEN_* flags; SQLITE_OPEN_NOMUTEX is added because a connection
  // is never shared between threads at the same time.
  static Result<Connection> open(const std::string& filename, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more SQL statements that return no rows of interest.
  Result<void> exec(std::string_view sql);

  // Prepares one statement. Statements are kept in a small per-connection
  // cache keyed by their text, so repeating a statement skips the parse.
  Result<Statement> prepare(std::string_view sql);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::uint64_t changes() const;

  // Waits up to `milliseconds` when another connection holds a lock.
  Result<void> set_busy_timeout(int milliseconds);

  // True when an explicit transaction is open.
  bool in_transaction() const;

  // A cheap liveness check before a pooled connection is handed out: no
  // transaction was left open and a trivial statement runs.
  bool is_alive();

  sqlite3* handle() const { return handle_; }

 private:
  explicit Connection(sqlite3* handle) : handle_(handle) {}

  Error last_error() const;
  void close() noexcept;

  sqlite3* handle_;
  // Node-based, so an entry's address survives rehashing and moves of the
  // connection while a Statement points at it.
  std::unordered_map<std::string, detail::CachedStatement> cache_;
};

}  // namespace zarnic::db
