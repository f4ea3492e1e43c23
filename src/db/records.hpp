#pragma once
// The records the store reads and writes, one per table row.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace zarnic::db {

struct User {
  std::string user_id;
  std::int64_t created_at = 0;
  bool suspended = false;
  std::optional<std::string> suspend_reason;
  // Earliest issued-at time accepted for this user's tokens.
  std::int64_t tokens_valid_from = 0;

  bool operator==(const User&) const = default;
};

struct Device {
  std::string device_id;
  std::string user_id;
  Bytes pubkey;  // Ed25519 public key, 32 bytes
  std::int64_t registered_at = 0;

  bool operator==(const Device&) const = default;
};

struct Relationship {
  std::string relationship_id;
  std::string user_id;
  std::string peer_id;
  // The stored JSON array texts, unparsed.
  std::string publish_topics;
  std::string subscribe_topics;
  std::int64_t created_at = 0;

  bool operator==(const Relationship&) const = default;
};

struct PendingExchange {
  std::string exchange_id;
  std::string initiator_id;
  std::string responder_id;
  Bytes initiator_pubkey;  // X25519 ephemeral key, 32 bytes
  std::optional<Bytes> responder_pubkey;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;

  bool operator==(const PendingExchange&) const = default;
};

// The topics a user's relationships grant, in row order, duplicates kept.
struct UserTopics {
  std::vector<std::string> publish;
  std::vector<std::string> subscribe;

  bool operator==(const UserTopics&) const = default;
};

// What a login needs to know about a user, read in one trip to the pool:
// the user, every device, and the relationship rows whose topics the token
// will carry. Each part keeps its own outcome, so a caller can report the
// failures in the order it checks them.
struct LoginRecords {
  Result<User> user;
  Result<std::vector<Device>> devices;
  Result<std::vector<Relationship>> relationships;
};

}  // namespace zarnic::db
