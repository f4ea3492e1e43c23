#pragma once
// The one shared record through which request handlers and background tasks
// reach the database, the configuration, the token keys and the in-memory
// tables. Copies share the objects behind the handles.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "crypto/jwt.hpp"
#include "db/pool.hpp"
#include "mqtt/engine/context.hpp"
#include "util/sharded_map.hpp"

namespace zarnic {

// A pending login challenge: the nonce and its expiry (seconds since the epoch).
using Challenge = std::pair<std::vector<std::uint8_t>, std::uint64_t>;
using ChallengeMap = util::ShardedMap<std::string, Challenge>;
// The verified token claims of a connected MQTT client, tied to the
// connection that presented them, so the end of an older connection never
// removes the claims of a newer one with the same client identifier.
struct ConnectionClaims {
  std::uint64_t connection;
  crypto::Claims claims;
};
// Claims of each connected MQTT client, by client identifier.
using ClaimsMap = util::ShardedMap<std::string, ConnectionClaims>;

struct AppState {
  std::shared_ptr<db::Pool> db;
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<const crypto::JwtKeys> jwt;
  // Pending login challenges by user id.
  std::shared_ptr<ChallengeMap> challenges;
  std::shared_ptr<ClaimsMap> client_claims;
  // The MQTT broker engine: the server's own publications and kicks go through it.
  std::shared_ptr<mqtt::Context> broker;
  // The broker node identifier; the server's own publisher identity uses it.
  std::uint64_t node_id = 1;

  // Wraps the configuration and keys, creates the empty maps and sets node_id to 1.
  static AppState create(std::shared_ptr<db::Pool> pool, config::Config config, crypto::JwtKeys jwt,
                         std::shared_ptr<mqtt::Context> broker) {
    return AppState{std::move(pool),
                    std::make_shared<const config::Config>(std::move(config)),
                    std::make_shared<const crypto::JwtKeys>(std::move(jwt)),
                    std::make_shared<ChallengeMap>(),
                    std::make_shared<ClaimsMap>(),
                    std::move(broker),
                    1};
  }
};

}  // namespace zarnic
