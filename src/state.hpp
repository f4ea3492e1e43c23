#pragma once
// The one shared record through which request handlers and background tasks
// reach the database, the configuration, the token keys and the in-memory
// tables. Copies share the objects behind the handles.

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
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

// Whose challenge it is: the user and the client address that asked for it.
// Keeping each address's challenge apart means nobody elsewhere can replace
// or use up the challenge a device is about to answer.
struct ChallengeKey {
  std::string user_id;
  boost::asio::ip::address client;
  bool operator==(const ChallengeKey&) const = default;
};

struct ChallengeKeyHash {
  std::size_t operator()(const ChallengeKey& key) const {
    return std::hash<std::string>{}(key.user_id) * 31 + std::hash<boost::asio::ip::address>{}(key.client);
  }
};

// Pending login challenges. One address asking for the challenges of many
// users adds an entry for each, so expired entries are swept out now and
// then rather than left until their key is asked for again.
class PendingChallenges {
 public:
  // How often expired challenges are swept out, in seconds.
  static constexpr std::uint64_t sweep_interval_seconds = 60;

  // Stores `challenge` for `key`, replacing the one pending there; at most
  // once per sweep interval first drops every challenge expired at `now`.
  // Thread-safe.
  void put(ChallengeKey key, Challenge challenge, std::uint64_t now) {
    std::uint64_t due = next_sweep_.load(std::memory_order_relaxed);
    if (now >= due && next_sweep_.compare_exchange_strong(due, now + sweep_interval_seconds)) {
      map_.erase_if([now](const ChallengeKey&, const Challenge& pending) { return now > pending.second; });
    }
    map_.insert(std::move(key), std::move(challenge));
  }

  // Removes and returns the challenge pending for `key`, if any. Thread-safe.
  std::optional<Challenge> take(const ChallengeKey& key) { return map_.remove(key); }

  // The number of pending challenges; a snapshot.
  std::size_t size() const { return map_.size(); }

 private:
  util::ShardedMap<ChallengeKey, Challenge, ChallengeKeyHash> map_;
  std::atomic<std::uint64_t> next_sweep_{0};
};

// A token's topic list as a set: a check is one hash lookup however long
// the list, by plain text equality (a wildcard matches only itself).
struct TopicHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view topic) const noexcept { return boost::hash<std::string_view>{}(topic); }
};
using TopicSet = boost::unordered_flat_set<std::string, TopicHash, std::equal_to<>>;

// The verified token claims of a connected MQTT client, tied to the
// connection that presented them, so the end of an older connection never
// removes the claims of a newer one with the same client identifier.
struct ConnectionClaims {
  std::uint64_t connection = 0;
  // The token's claims; its topic lists are moved into the sets below.
  crypto::Claims claims;
  TopicSet sub_topics;
  TopicSet pub_topics;

  // Builds the sets from the claims' lists, once per connection.
  static ConnectionClaims of(std::uint64_t connection, crypto::Claims claims) {
    ConnectionClaims out{connection, std::move(claims), {}, {}};
    out.sub_topics.reserve(out.claims.sub_topics.size());
    for (std::string& topic : out.claims.sub_topics) out.sub_topics.insert(std::move(topic));
    out.pub_topics.reserve(out.claims.pub_topics.size());
    for (std::string& topic : out.claims.pub_topics) out.pub_topics.insert(std::move(topic));
    out.claims.sub_topics = {};
    out.claims.pub_topics = {};
    return out;
  }
};
// Claims of each admitted MQTT client, by client identifier.
using ClaimsMap = util::ShardedMap<std::string, ConnectionClaims>;

// What a will held back for its delay needs when it is finally sent: whose
// it is and when its token was issued (the topic was found allowed when the
// connection ended), by client identifier.
struct WillGrant {
  std::uint64_t connection = 0;
  std::string user_id;
  std::uint64_t iat = 0;
};
using WillGrantMap = util::ShardedMap<std::string, WillGrant>;

// How many times each user's MQTT access has been revoked (kicked or
// suspended), by user id: a connect admitted only if the count has not
// moved since its token was checked.
using RevocationMap = util::ShardedMap<std::string, std::uint64_t>;

struct AppState {
  std::shared_ptr<db::Pool> db;
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<const crypto::JwtKeys> jwt;
  // Pending login challenges by user id and requesting address.
  std::shared_ptr<PendingChallenges> challenges;
  std::shared_ptr<ClaimsMap> client_claims;
  std::shared_ptr<WillGrantMap> held_wills;
  std::shared_ptr<RevocationMap> revocations;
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
                    std::make_shared<PendingChallenges>(),
                    std::make_shared<ClaimsMap>(),
                    std::make_shared<WillGrantMap>(),
                    std::make_shared<RevocationMap>(),
                    std::move(broker),
                    1};
  }
};

}  // namespace zarnic
