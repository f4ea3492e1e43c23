#include "db/sqlite.hpp"

#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

namespace zarnic::db {

namespace {

// Past this many distinct statement texts a connection prepares without
// caching; the application uses far fewer.
constexpr std::size_t statement_cache_capacity = 64;

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    case SQLITE_NULL: return "NULL";
  }
  return "unknown";
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      cache_entry_(std::exchange(other.cache_entry_, nullptr)),
      bind_error_(other.bind_error_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, nullptr);
    cache_entry_ = std::exchange(other.cache_entry_, nullptr);
    bind_error_ = other.bind_error_;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (handle_ == nullptr) return;
  if (cache_entry_ != nullptr) {
    sqlite3_reset(handle_);
    sqlite3_clear_bindings(handle_);
    cache_entry_->in_use = false;
  } else {
    sqlite3_finalize(handle_);
  }
  handle_ = nullptr;
  cache_entry_ = nullptr;
}

Statement& Statement::bind_text(int index, std::string_view value) {
  const int rc = sqlite3_bind_text64(handle_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A null pointer would bind NULL, so an empty blob gets a valid address.
  static constexpr std::uint8_t empty = 0;
  const void* data = value.empty() ? &empty : value.data();
  const int rc = sqlite3_bind_blob64(handle_, index, data, value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(handle_, index, value);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_bool(int index, bool value) { return bind_int64(index, value ? 1 : 0); }

Statement& Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(handle_, index);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

Statement& Statement::bind_optional_blob(int index, const std::optional<Bytes>& value) {
  return value ? bind_blob(index, *value) : bind_null(index);
}

Result<bool> Statement::step() {
  if (bind_error_ != 0) {
    return std::unexpected(Error::database(sqlite3_errstr(bind_error_)));
  }
  switch (sqlite3_step(handle_)) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: return std::unexpected(last_error());
  }
}

Result<std::uint64_t> Statement::execute() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
  }
  return static_cast<std::uint64_t>(sqlite3_changes64(sqlite3_db_handle(handle_)));
}

Error Statement::last_error() const {
  return Error::database(sqlite3_errmsg(sqlite3_db_handle(handle_)));
}

Error Statement::mismatch(int index, int wanted_type) const {
  const char* name = sqlite3_column_name(handle_, index);
  const int found = sqlite3_column_type(handle_, index);
  return Error::database(fmt::format("error decoding column {} (`{}`): expected {}, found {}",
                                     index, name != nullptr ? name : "?",
                                     storage_class_name(wanted_type), storage_class_name(found)));
}

Result<std::string> Statement::column_text(int index) const {
  if (sqlite3_column_type(handle_, index) != SQLITE_TEXT) {
    return std::unexpected(mismatch(index, SQLITE_TEXT));
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle_, index));
  const int size = sqlite3_column_bytes(handle_, index);
  if (text == nullptr) return std::unexpected(last_error());  // out of memory
  return std::string(text, static_cast<std::size_t>(size));
}

Result<std::int64_t> Statement::column_int64(int index) const {
  if (sqlite3_column_type(handle_, index) != SQLITE_INTEGER) {
    return std::unexpected(mismatch(index, SQLITE_INTEGER));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(handle_, index));
}

Result<bool> Statement::column_bool(int index) const {
  auto value = column_int64(index);
  if (!value) return std::unexpected(std::move(value.error()));
  return *value != 0;
}

Result<Bytes> Statement::column_blob(int index) const {
  if (sqlite3_column_type(handle_, index) != SQLITE_BLOB) {
    return std::unexpected(mismatch(index, SQLITE_BLOB));
  }
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(handle_, index));
  const int size = sqlite3_column_bytes(handle_, index);
  if (size == 0) return Bytes{};
  if (data == nullptr) return std::unexpected(last_error());  // out of memory
  return Bytes(data, data + size);
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  if (sqlite3_column_type(handle_, index) == SQLITE_NULL) return std::optional<std::string>{};
  return column_text(index);
}

Result<std::optional<Bytes>> Statement::column_optional_blob(int index) const {
  if (sqlite3_column_type(handle_, index) == SQLITE_NULL) return std::optional<Bytes>{};
  return column_blob(index);
}

// ---- Connection ----

Result<Connection> Connection::open(const std::string& filename, int flags) {
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(filename.c_str(), &handle, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite hands back a handle even on failure (except out of memory); it
    // carries the message and must still be closed.
    std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close_v2(handle);
    return std::unexpected(Error::database(std::move(message)));
  }
  sqlite3_extended_result_codes(handle, 1);
  return Connection(handle);
}

Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), cache_(std::move(other.cache_)) {
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.handle);
  cache_.clear();
  // close_v2 defers the close if a stray statement is still alive rather
  // than failing and leaking the handle.
  if (handle_ != nullptr) sqlite3_close_v2(handle_);
  handle_ = nullptr;
}

Error Connection::last_error() const { return Error::database(sqlite3_errmsg(handle_)); }

Result<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string; the copy is cheap next to the parse.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error error = Error::database(message != nullptr ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  auto found = cache_.find(std::string(sql));
  if (found != cache_.end() && !found->second.in_use) {
    found->second.in_use = true;
    return Statement(found->second.handle, &found->second);
  }

  const bool cacheable = found == cache_.end() && cache_.size() < statement_cache_capacity;
  sqlite3_stmt* handle = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                                    cacheable ? SQLITE_PREPARE_PERSISTENT : 0, &handle, &tail);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  if (handle == nullptr) return std::unexpected(Error::database("empty SQL statement"));
  const auto rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    sqlite3_finalize(handle);
    return std::unexpected(Error::database("more than one SQL statement given to prepare"));
  }
  if (!cacheable) return Statement(handle, nullptr);

  auto slot = cache_.emplace(std::string(sql), detail::CachedStatement{handle, true}).first;
  return Statement(handle, &slot->second);
}

std::uint64_t Connection::changes() const {
  return static_cast<std::uint64_t>(sqlite3_changes64(handle_));
}

Result<void> Connection::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(handle_, milliseconds) != SQLITE_OK) {
    return std::unexpected(last_error());
  }
  return {};
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(handle_) == 0; }

bool Connection::is_alive() {
  if (handle_ == nullptr || in_transaction()) return false;
  auto ping = prepare("SELECT 1");
  return ping && ping->step().value_or(false);
}

}  // namespace zarnic::db
