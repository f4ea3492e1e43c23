#pragma once
// The store operations: each runs one statement on a pooled connection and
// returns a record, a list, or nothing. Every failure of the database layer
// (statement error, constraint, busy database, pool time-out, a column that
// does not decode) is Error::database; "no such row" is Error::not_found
// where stated. Operations do not retry or log, open no transaction except
// where stated, and may be called concurrently from any coroutine.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "db/records.hpp"
#include "error.hpp"

namespace zarnic::db {

template <class T>
using Async = boost::asio::awaitable<Result<T>>;

// How long a pending exchange lives: seven days.
inline constexpr std::int64_t exchange_lifetime_seconds = 604800;

// The user; NotFound when there is none.
Async<User> get_user(std::shared_ptr<Pool> pool, std::string user_id);

// Sets the suspension flag and reason (NULL when absent); NotFound when no
// such user. Succeeds when the values do not change.
Async<void> set_suspended(std::shared_ptr<Pool> pool, std::string user_id, bool suspended,
                          std::optional<std::string> reason);

// Inserts a new user with a fresh id, registered now, not suspended.
Async<User> create_user(std::shared_ptr<Pool> pool);

// Inserts a device with a fresh id for an existing user (a missing user is
// a Database error from the foreign key).
Async<Device> create_device(std::shared_ptr<Pool> pool, std::string user_id, Bytes pubkey);

// Registers a user and its first device in one transaction, so a failed
// device insert leaves no user behind.
Async<std::pair<User, Device>> create_user_with_device(std::shared_ptr<Pool> pool, Bytes pubkey);

// Consumes one use of the registration token with this hash if it exists,
// has not expired (expires_at > now) and has uses left; false otherwise.
// One conditional UPDATE, so racing redemptions never exceed max_uses.
Async<bool> redeem_registration_token(std::shared_ptr<Pool> pool, Bytes token_hash, std::int64_t now);

// Every device of the user, in no particular order; empty when none.
Async<std::vector<Device>> get_device_by_user(std::shared_ptr<Pool> pool, std::string user_id);

// The relationships the user created, in no particular order; empty when none.
Async<std::vector<Relationship>> list_relationships(std::shared_ptr<Pool> pool,
                                                    std::string user_id);

// The topics granted by the user's relationships, in row order with
// duplicates kept. A topic column that is not a JSON array of strings
// contributes nothing and is not an error.
Async<UserTopics> user_topics(std::shared_ptr<Pool> pool, std::string user_id);

// The user, its devices and its relationships, read by one pooled job (three
// statements, no transaction); the devices and relationships are read only
// when the user exists.
Async<LoginRecords> load_login_records(std::shared_ptr<Pool> pool, std::string user_id);

// The topics of relationship rows, as user_topics gathers them.
UserTopics topics_of(const std::vector<Relationship>& relationships);

// Inserts a relationship with a fresh id, created now, storing each topic
// list as a compact JSON array.
Async<Relationship> create_relationship(std::shared_ptr<Pool> pool, std::string user_id,
                                        std::string peer_id,
                                        std::vector<std::string> publish_topics,
                                        std::vector<std::string> subscribe_topics);

// Inserts a pending exchange with a fresh id, created now and expiring
// exchange_lifetime_seconds after a second reading of the clock.
Async<PendingExchange> create_exchange(std::shared_ptr<Pool> pool, std::string initiator_id,
                                       std::string responder_id, Bytes initiator_pubkey);

// The exchange, expired or not; NotFound when there is none.
Async<PendingExchange> get_exchange(std::shared_ptr<Pool> pool, std::string exchange_id);

// Stores a registration token (by its hash) usable `max_uses` times until
// `expires_in` seconds after a second reading of the clock.
Async<void> create_registration_token(std::shared_ptr<Pool> pool, Bytes token_hash,
                                      std::uint64_t expires_in, std::int64_t max_uses);

// The relationship with this id if `user_id` owns it; NotFound otherwise.
Async<Relationship> get_owned_relationship(std::shared_ptr<Pool> pool, std::string relationship_id,
                                           std::string user_id);

// Deletes the relationship with this id if `user_id` owns it; returns how
// many rows went (0 or 1).
Async<std::uint64_t> delete_owned_relationship(std::shared_ptr<Pool> pool, std::string relationship_id,
                                               std::string user_id);

// Deletes the exchange; returns how many rows went.
Async<std::uint64_t> delete_exchange(std::shared_ptr<Pool> pool, std::string exchange_id);

// Stores the responder's key only while the exchange has none, so of two
// racing answers one wins; returns how many rows changed (0 or 1).
Async<std::uint64_t> set_exchange_response(std::shared_ptr<Pool> pool, std::string exchange_id,
                                           Bytes responder_pubkey);

// Moves the user's tokens_valid_from to `now`; returns how many rows changed.
Async<std::uint64_t> set_tokens_valid_from(std::shared_ptr<Pool> pool, std::string user_id, std::int64_t now);

// Deletes the exchanges whose expiry lies strictly before `now`; returns
// how many went.
Async<std::uint64_t> purge_expired_exchanges(std::shared_ptr<Pool> pool, std::int64_t now);

// now + seconds, or INT64_MAX when the sum does not fit a signed 64-bit integer.
std::int64_t saturating_add(std::int64_t now, std::uint64_t seconds);

}  // namespace zarnic::db
