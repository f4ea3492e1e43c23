#pragma once
// The readiness probe of the database: a read and a write that leaves
// nothing lasting.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "db/pool.hpp"
#include "error.hpp"

namespace zarnic::db {

// Reads the schema table, then commits a transaction that writes the
// database header's user version back unchanged: SQLite writes the header
// page (and its journal beside the file), so a file or folder that cannot
// be written fails here. The error is the pool's or SQLite's Database error.
boost::asio::awaitable<Result<void>> probe(std::shared_ptr<Pool> pool);

}  // namespace zarnic::db
