#include "db/store.hpp"

#include <limits>
#include <utility>

#include "db/topic_json.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace zarnic::db {

// Each job lambda below is named before it is awaited: g++ 12 copies an
// aggregate temporary (a lambda with captures is one) inside a co_await
// expression bitwise into the coroutine frame, which corrupts a captured
// std::string.

namespace {

// Decodes the columns of one row, keeping the first failure so a record can
// be built in one braced initializer (evaluated left to right).
class RowReader {
 public:
  explicit RowReader(const Statement& statement) : statement_(statement) {}

  std::string text(int i) { return take(statement_.column_text(i)); }
  std::int64_t int64(int i) { return take(statement_.column_int64(i)); }
  bool boolean(int i) { return take(statement_.column_bool(i)); }
  Bytes blob(int i) { return take(statement_.column_blob(i)); }
  std::optional<std::string> optional_text(int i) {
    return take(statement_.column_optional_text(i));
  }
  std::optional<Bytes> optional_blob(int i) { return take(statement_.column_optional_blob(i)); }

  template <class T>
  Result<T> finish(T record) {
    if (error_) return std::unexpected(std::move(*error_));
    return record;
  }

 private:
  template <class T>
  T take(Result<T> value) {
    if (value) return std::move(*value);
    if (!error_) error_ = std::move(value.error());
    return T{};
  }

  const Statement& statement_;
  std::optional<Error> error_;
};

Result<User> read_user(const Statement& statement) {
  RowReader row(statement);
  User user{row.text(0), row.int64(1), row.boolean(2), row.optional_text(3), row.int64(4)};
  return row.finish(std::move(user));
}

Result<Device> read_device(const Statement& statement) {
  RowReader row(statement);
  Device device{row.text(0), row.text(1), row.blob(2), row.int64(3)};
  return row.finish(std::move(device));
}

Result<Relationship> read_relationship(const Statement& statement) {
  RowReader row(statement);
  Relationship relationship{row.text(0), row.text(1), row.text(2),
                            row.text(3), row.text(4), row.int64(5)};
  return row.finish(std::move(relationship));
}

Result<PendingExchange> read_exchange(const Statement& statement) {
  RowReader row(statement);
  PendingExchange exchange{row.text(0),          row.text(1),  row.text(2), row.blob(3),
                           row.optional_blob(4), row.int64(5), row.int64(6)};
  return row.finish(std::move(exchange));
}

// Prepares `sql` and lets `bind` fill its parameters.
template <class Bind>
Result<Statement> prepared(Connection& connection, std::string_view sql, Bind&& bind) {
  auto statement = connection.prepare(sql);
  if (statement) bind(*statement);
  return statement;
}

// The single row of a lookup, or NotFound.
template <class Decode, class Bind>
auto query_one(Connection& connection, std::string_view sql, Bind&& bind, Decode decode)
    -> decltype(decode(std::declval<const Statement&>())) {
  auto statement = prepared(connection, sql, std::forward<Bind>(bind));
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(Error::not_found());
  return decode(*statement);
}

// Every row of a query, decoded; the first row that fails to decode fails all.
template <class Decode, class Bind>
auto query_all(Connection& connection, std::string_view sql, Bind&& bind, Decode decode) -> Result<
    std::vector<typename decltype(decode(std::declval<const Statement&>()))::value_type>> {
  using Record = typename decltype(decode(std::declval<const Statement&>()))::value_type;
  auto statement = prepared(connection, sql, std::forward<Bind>(bind));
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<Record> records;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return records;
    auto record = decode(*statement);
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
}

template <class Bind>
Result<std::uint64_t> execute(Connection& connection, std::string_view sql, Bind&& bind) {
  auto statement = prepared(connection, sql, std::forward<Bind>(bind));
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->execute();
}

Result<std::string> new_id() {
  auto id = util::random_uuid_v4();
  if (!id) return std::unexpected(Error::internal("random number generator failed"));
  return std::move(*id);
}

constexpr std::string_view select_relationships_sql =
    "SELECT relationship_id, user_id, peer_id, publish_topics, subscribe_topics, created_at "
    "FROM relationships WHERE user_id = ?";

// `record` once its INSERT succeeded, otherwise the INSERT's error.
template <class Record>
Result<Record> stored(Result<std::uint64_t> inserted, Record record) {
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return record;
}

Result<std::uint64_t> insert_user(Connection& c, const User& user) {
  return execute(c, "INSERT INTO users (user_id, created_at, suspended) VALUES (?, ?, 0)",
                 [&](Statement& s) { s.bind_text(1, user.user_id).bind_int64(2, user.created_at); });
}

Result<std::uint64_t> insert_device(Connection& c, const Device& device) {
  return execute(c, "INSERT INTO devices (device_id, user_id, pubkey, registered_at) VALUES (?, ?, ?, ?)",
                 [&](Statement& s) {
                   s.bind_text(1, device.device_id)
                       .bind_text(2, device.user_id)
                       .bind_blob(3, device.pubkey)
                       .bind_int64(4, device.registered_at);
                 });
}

Result<std::vector<Relationship>> select_relationships(Connection& connection,
                                                       const std::string& user_id) {
  return query_all(
      connection, select_relationships_sql, [&](Statement& s) { s.bind_text(1, user_id); },
      read_relationship);
}

void append_topics(std::vector<std::string>& list, const std::string& json) {
  if (auto topics = topics_from_json(json)) {
    list.insert(list.end(), std::make_move_iterator(topics->begin()),
                std::make_move_iterator(topics->end()));
  }
}

}  // namespace

std::int64_t saturating_add(std::int64_t now, std::uint64_t seconds) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  if (now >= 0) {
    const auto room = static_cast<std::uint64_t>(max - now);
    return seconds > room ? max : now + static_cast<std::int64_t>(seconds);
  }
  // |now| as unsigned, without negating INT64_MIN.
  const auto below_zero = static_cast<std::uint64_t>(-(now + 1)) + 1;
  if (seconds < below_zero) return now + static_cast<std::int64_t>(seconds);
  const auto above_zero = seconds - below_zero;
  return above_zero > static_cast<std::uint64_t>(max) ? max : static_cast<std::int64_t>(above_zero);
}

Async<User> get_user(std::shared_ptr<Pool> pool, std::string user_id) {
  auto job = [user_id = std::move(user_id)](Connection& c) {
    return query_one(
        c,
        "SELECT user_id, created_at, suspended, suspend_reason, tokens_valid_from "
        "FROM users WHERE user_id = ?",
        [&](Statement& s) { s.bind_text(1, user_id); }, read_user);
  };
  co_return co_await pool->run(std::move(job));
}

Async<void> set_suspended(std::shared_ptr<Pool> pool, std::string user_id, bool suspended,
                          std::optional<std::string> reason) {
  auto job = [user_id = std::move(user_id), suspended,
              reason = std::move(reason)](Connection& c) -> Result<void> {
    auto changed =
        execute(c, "UPDATE users SET suspended = ?, suspend_reason = ? WHERE user_id = ?",
                [&](Statement& s) {
                  s.bind_bool(1, suspended).bind_optional_text(2, reason).bind_text(3, user_id);
                });
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) return std::unexpected(Error::not_found());
    return {};
  };
  co_return co_await pool->run_write(std::move(job));
}

Async<User> create_user(std::shared_ptr<Pool> pool) {
  auto id = new_id();
  if (!id) co_return std::unexpected(std::move(id.error()));
  User user{std::move(*id), util::unix_now(), false, std::nullopt, 0};
  auto job = [user = std::move(user)](Connection& c) { return stored(insert_user(c, user), user); };
  co_return co_await pool->run_write(std::move(job));
}

Async<Device> create_device(std::shared_ptr<Pool> pool, std::string user_id, Bytes pubkey) {
  auto id = new_id();
  if (!id) co_return std::unexpected(std::move(id.error()));
  Device device{std::move(*id), std::move(user_id), std::move(pubkey), util::unix_now()};
  auto job = [device = std::move(device)](Connection& c) { return stored(insert_device(c, device), device); };
  co_return co_await pool->run_write(std::move(job));
}

Async<std::pair<User, Device>> create_user_with_device(std::shared_ptr<Pool> pool, Bytes pubkey) {
  auto user_id = new_id();
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  auto device_id = new_id();
  if (!device_id) co_return std::unexpected(std::move(device_id.error()));
  User user{std::move(*user_id), util::unix_now(), false, std::nullopt, 0};
  Device device{std::move(*device_id), user.user_id, std::move(pubkey), util::unix_now()};

  auto job = [user = std::move(user), device = std::move(device)](Connection& c) -> Result<std::pair<User, Device>> {
    if (auto begun = c.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(std::move(begun.error()));
    auto inserted = insert_user(c, user);
    if (inserted) inserted = insert_device(c, device);
    if (inserted) {
      if (auto committed = c.exec("COMMIT"); !committed) inserted = std::unexpected(std::move(committed.error()));
    }
    if (!inserted) {
      if (c.in_transaction()) (void)c.exec("ROLLBACK");
      return std::unexpected(std::move(inserted.error()));
    }
    return std::pair{user, device};
  };
  co_return co_await pool->run_write(std::move(job));
}

Async<bool> redeem_registration_token(std::shared_ptr<Pool> pool, Bytes token_hash, std::int64_t now) {
  auto job = [token_hash = std::move(token_hash), now](Connection& c) -> Result<bool> {
    auto changed = execute(
        c, "UPDATE registration_tokens SET uses = uses + 1 WHERE token_hash = ? AND expires_at > ? AND uses < max_uses",
        [&](Statement& s) { s.bind_blob(1, token_hash).bind_int64(2, now); });
    if (!changed) return std::unexpected(std::move(changed.error()));
    return *changed > 0;
  };
  co_return co_await pool->run_write(std::move(job));
}

Async<std::vector<Device>> get_device_by_user(std::shared_ptr<Pool> pool, std::string user_id) {
  auto job = [user_id = std::move(user_id)](Connection& c) {
    return query_all(
        c, "SELECT device_id, user_id, pubkey, registered_at FROM devices WHERE user_id = ?",
        [&](Statement& s) { s.bind_text(1, user_id); }, read_device);
  };
  co_return co_await pool->run(std::move(job));
}

Async<std::vector<Relationship>> list_relationships(std::shared_ptr<Pool> pool,
                                                    std::string user_id) {
  auto job = [user_id = std::move(user_id)](Connection& c) {
    return select_relationships(c, user_id);
  };
  co_return co_await pool->run(std::move(job));
}

Async<UserTopics> user_topics(std::shared_ptr<Pool> pool, std::string user_id) {
  auto job = [user_id = std::move(user_id)](Connection& c) {
    return select_relationships(c, user_id);
  };
  auto relationships = co_await pool->run(std::move(job));
  if (!relationships) co_return std::unexpected(std::move(relationships.error()));
  // Parsing happens back on the caller's executor: the connection is free again.
  co_return topics_of(*relationships);
}

UserTopics topics_of(const std::vector<Relationship>& relationships) {
  UserTopics topics;
  for (const auto& relationship : relationships) {
    append_topics(topics.publish, relationship.publish_topics);
    append_topics(topics.subscribe, relationship.subscribe_topics);
  }
  return topics;
}

Async<LoginRecords> load_login_records(std::shared_ptr<Pool> pool, std::string user_id) {
  auto job = [user_id = std::move(user_id)](Connection& c) -> Result<LoginRecords> {
    LoginRecords records{
        query_one(
            c,
            "SELECT user_id, created_at, suspended, suspend_reason, tokens_valid_from "
            "FROM users WHERE user_id = ?",
            [&](Statement& s) { s.bind_text(1, user_id); }, read_user),
        std::vector<Device>{}, std::vector<Relationship>{}};
    if (records.user) {
      records.devices = query_all(
          c, "SELECT device_id, user_id, pubkey, registered_at FROM devices WHERE user_id = ?",
          [&](Statement& s) { s.bind_text(1, user_id); }, read_device);
      records.relationships = select_relationships(c, user_id);
    }
    return records;
  };
  // The pool's own failures (no connection in time) arrive as the outer error.
  auto records = co_await pool->run(std::move(job));
  co_return records;
}

Async<Relationship> create_relationship(std::shared_ptr<Pool> pool, std::string user_id,
                                        std::string peer_id,
                                        std::vector<std::string> publish_topics,
                                        std::vector<std::string> subscribe_topics) {
  auto id = new_id();
  if (!id) co_return std::unexpected(std::move(id.error()));
  Relationship relationship{std::move(*id),
                            std::move(user_id),
                            std::move(peer_id),
                            topics_to_json(publish_topics),
                            topics_to_json(subscribe_topics),
                            util::unix_now()};
  auto job = [relationship = std::move(relationship)](Connection& c) -> Result<Relationship> {
    auto inserted =
        execute(c,
                "INSERT INTO relationships (relationship_id, user_id, peer_id, "
                "publish_topics, subscribe_topics, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                [&](Statement& s) {
                  s.bind_text(1, relationship.relationship_id)
                      .bind_text(2, relationship.user_id)
                      .bind_text(3, relationship.peer_id)
                      .bind_text(4, relationship.publish_topics)
                      .bind_text(5, relationship.subscribe_topics)
                      .bind_int64(6, relationship.created_at);
                });
    return stored(std::move(inserted), relationship);
  };
  co_return co_await pool->run_write(std::move(job));
}

Async<PendingExchange> create_exchange(std::shared_ptr<Pool> pool, std::string initiator_id,
                                       std::string responder_id, Bytes initiator_pubkey) {
  auto id = new_id();
  if (!id) co_return std::unexpected(std::move(id.error()));
  const auto created_at = util::unix_now();
  const auto expires_at = util::unix_now() + exchange_lifetime_seconds;
  PendingExchange exchange{std::move(*id),
                           std::move(initiator_id),
                           std::move(responder_id),
                           std::move(initiator_pubkey),
                           std::nullopt,
                           created_at,
                           expires_at};
  auto job = [exchange = std::move(exchange)](Connection& c) -> Result<PendingExchange> {
    auto inserted =
        execute(c,
                "INSERT INTO pending_exchanges (exchange_id, initiator_id, responder_id, "
                "initiator_pubkey, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?)",
                [&](Statement& s) {
                  s.bind_text(1, exchange.exchange_id)
                      .bind_text(2, exchange.initiator_id)
                      .bind_text(3, exchange.responder_id)
                      .bind_blob(4, exchange.initiator_pubkey)
                      .bind_int64(5, exchange.created_at)
                      .bind_int64(6, exchange.expires_at);
                });
    return stored(std::move(inserted), exchange);
  };
  co_return co_await pool->run_write(std::move(job));
}

Async<PendingExchange> get_exchange(std::shared_ptr<Pool> pool, std::string exchange_id) {
  auto job = [exchange_id = std::move(exchange_id)](Connection& c) {
    return query_one(
        c,
        "SELECT exchange_id, initiator_id, responder_id, initiator_pubkey, responder_pubkey, "
        "created_at, expires_at FROM pending_exchanges WHERE exchange_id = ?",
        [&](Statement& s) { s.bind_text(1, exchange_id); }, read_exchange);
  };
  co_return co_await pool->run(std::move(job));
}

Async<void> create_registration_token(std::shared_ptr<Pool> pool, Bytes token_hash,
                                      std::uint64_t expires_in, std::int64_t max_uses) {
  auto id = new_id();
  if (!id) co_return std::unexpected(std::move(id.error()));
  const auto created_at = util::unix_now();
  // A lifetime past the end of the 64-bit clock means "never expires", so
  // the expiry saturates rather than wrapping into the past.
  const auto expires_at = saturating_add(util::unix_now(), expires_in);
  auto job = [token_id = std::move(*id), token_hash = std::move(token_hash), created_at, expires_at,
              max_uses](Connection& c) -> Result<void> {
    auto inserted = execute(c,
                            "INSERT INTO registration_tokens (token_id, token_hash, created_at, "
                            "expires_at, max_uses, uses) VALUES (?, ?, ?, ?, ?, 0)",
                            [&](Statement& s) {
                              s.bind_text(1, token_id)
                                  .bind_blob(2, token_hash)
                                  .bind_int64(3, created_at)
                                  .bind_int64(4, expires_at)
                                  .bind_int64(5, max_uses);
                            });
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
  };
  co_return co_await pool->run_write(std::move(job));
}

Async<std::uint64_t> purge_expired_exchanges(std::shared_ptr<Pool> pool, std::int64_t now) {
  auto job = [now](Connection& c) {
    return execute(c, "DELETE FROM pending_exchanges WHERE expires_at < ?",
                   [&](Statement& s) { s.bind_int64(1, now); });
  };
  co_return co_await pool->run_write(std::move(job));
}

Async<Relationship> get_owned_relationship(std::shared_ptr<Pool> pool, std::string relationship_id,
                                           std::string user_id) {
  auto job = [relationship_id = std::move(relationship_id), user_id = std::move(user_id)](Connection& c) {
    return query_one(
        c,
        "SELECT relationship_id, user_id, peer_id, publish_topics, subscribe_topics, created_at "
        "FROM relationships WHERE relationship_id = ? AND user_id = ?",
        [&](Statement& s) { s.bind_text(1, relationship_id).bind_text(2, user_id); }, read_relationship);
  };
  co_return co_await pool->run(std::move(job));
}

Async<std::uint64_t> delete_owned_relationship(std::shared_ptr<Pool> pool, std::string relationship_id,
                                               std::string user_id) {
  auto job = [relationship_id = std::move(relationship_id), user_id = std::move(user_id)](Connection& c) {
    return execute(c, "DELETE FROM relationships WHERE relationship_id = ? AND user_id = ?",
                   [&](Statement& s) { s.bind_text(1, relationship_id).bind_text(2, user_id); });
  };
  co_return co_await pool->run_write(std::move(job));
}

Async<std::uint64_t> delete_exchange(std::shared_ptr<Pool> pool, std::string exchange_id) {
  auto job = [exchange_id = std::move(exchange_id)](Connection& c) {
    return execute(c, "DELETE FROM pending_exchanges WHERE exchange_id = ?",
                   [&](Statement& s) { s.bind_text(1, exchange_id); });
  };
  co_return co_await pool->run_write(std::move(job));
}

Async<std::uint64_t> set_exchange_response(std::shared_ptr<Pool> pool, std::string exchange_id,
                                           Bytes responder_pubkey) {
  auto job = [exchange_id = std::move(exchange_id), key = std::move(responder_pubkey)](Connection& c) {
    return execute(c,
                   "UPDATE pending_exchanges SET responder_pubkey = ? "
                   "WHERE exchange_id = ? AND responder_pubkey IS NULL",
                   [&](Statement& s) { s.bind_blob(1, key).bind_text(2, exchange_id); });
  };
  co_return co_await pool->run_write(std::move(job));
}

Async<std::uint64_t> set_tokens_valid_from(std::shared_ptr<Pool> pool, std::string user_id, std::int64_t now) {
  auto job = [user_id = std::move(user_id), now](Connection& c) {
    return execute(c, "UPDATE users SET tokens_valid_from = ? WHERE user_id = ?",
                   [&](Statement& s) { s.bind_int64(1, now).bind_text(2, user_id); });
  };
  co_return co_await pool->run_write(std::move(job));
}

}  // namespace zarnic::db
