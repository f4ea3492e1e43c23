#pragma once
// Opening the database: the pool every part of the server shares, with the
// schema brought up to date.

#include <expected>
#include <memory>
#include <string>

#include "db/pool.hpp"

namespace zarnic::db {

// Opens the database at `path` (created when missing; its folder must
// exist), or a private in-memory database shared by all pooled connections
// when `path` is ":memory:". Opens one connection before returning, then
// applies the embedded migrations. The error is the message that ends
// start-up: SQLite's text for an open failure, the migration step's text
// otherwise. Blocks; call before the runtime serves.
std::expected<std::shared_ptr<Pool>, std::string> connect(const std::string& path,
                                                          PoolSettings settings = {});

}  // namespace zarnic::db
