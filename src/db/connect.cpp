#include "db/connect.hpp"

#include <sqlite3.h>

#include "db/migrations.hpp"
#include "util/uuid.hpp"

namespace zarnic::db {

namespace {

constexpr int busy_timeout_ms = 5000;

// Opens one connection with the settings every pooled connection carries.
// The journal mode is left at SQLite's default.
Result<Connection> open_configured(const std::string& filename, int flags) {
  auto connection = Connection::open(filename, flags);
  if (!connection) return connection;
  if (auto set = connection->set_busy_timeout(busy_timeout_ms); !set) {
    return std::unexpected(std::move(set.error()));
  }
  if (auto set = connection->exec("PRAGMA foreign_keys = ON"); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return connection;
}

// This SQLite build treats names starting with "file:" as URIs even without
// SQLITE_OPEN_URI; "./" keeps such a path an ordinary relative file name.
std::string plain_filename(const std::string& path) {
  return path.starts_with("file:") ? "./" + path : path;
}

struct Target {
  Pool::Opener opener;
  std::string error;
};

Target make_target(const std::string& path) {
  if (path.empty()) return {{}, "database path is empty"};

  if (path != ":memory:") {
    const auto filename = plain_filename(path);
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    return {[filename, flags] { return open_configured(filename, flags); }, {}};
  }

  // One in-memory database per pool, under a random name. The memdb VFS
  // shares a database whose name starts with '/' between the connections of
  // this process and uses ordinary file locking, so the busy timeout applies
  // as it does for a file (a shared-cache memory database would instead
  // fail a conflicting statement at once with "database table is locked").
  auto name = util::random_uuid_v4();
  if (!name) return {{}, "could not generate a name for the in-memory database"};
  const auto uri = "file:/zarnic-" + *name + "?vfs=memdb";
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;

  // SQLite frees an in-memory database when its last connection closes, and
  // the pool closes idle connections; this holder stays open for the life of
  // the opener (and so of the pool) so the data survives quiet periods.
  auto holder = open_configured(uri, flags);
  if (!holder) return {{}, holder.error().detail};
  auto kept = std::make_shared<Connection>(std::move(*holder));
  return {[uri, flags, kept] { return open_configured(uri, flags); }, {}};
}

}  // namespace

std::expected<std::shared_ptr<Pool>, std::string> connect(const std::string& path,
                                                          PoolSettings settings) {
  auto target = make_target(path);
  if (!target.opener) return std::unexpected(std::move(target.error));

  auto pool = Pool::create(std::move(target.opener), settings);
  auto opened = pool->run_blocking([](Connection&) -> Result<void> { return {}; });
  if (!opened) return std::unexpected(std::move(opened.error().detail));

  auto migrated = pool->run_blocking([](Connection& connection) -> Result<void> {
    auto done = apply_migrations(connection);
    if (!done) return std::unexpected(Error::internal(std::move(done.error())));
    return {};
  });
  if (!migrated) return std::unexpected(std::move(migrated.error().detail));
  return pool;
}

}  // namespace zarnic::db
