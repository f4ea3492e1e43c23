#pragma once
// The validated configuration record, loaded once at start-up.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/env_source.hpp"
#include "startup_error.hpp"

namespace zarnic::config {

enum class RegistrationMode { open, closed, policy };
enum class PolicyKind { push, hook };

struct DatabaseConfig {
  std::string path;
};

// The most threads http.threads and mqtt.threads may ask for.
inline constexpr std::uint64_t max_threads = 1'024;
// The longest mqtt.idle_spin_us.
inline constexpr std::uint64_t max_idle_spin_us = 1'000;

struct HttpConfig {
  std::string bind;
  // Open HTTP connections, in all and from one address; a connection over
  // either is closed at once. 0: no limit.
  std::uint64_t max_connections = 4'096;
  std::uint64_t max_connections_per_address = 256;
  // Per-address token buckets on the unauthenticated endpoints
  // (/auth/challenge, /auth/verify, /register).
  bool rate_limit_enabled = true;
  std::uint64_t rate_limit_per_second = 20;
  std::uint64_t rate_limit_burst = 100;
  // Comma-separated addresses of reverse proxies whose X-Forwarded-For is
  // believed; empty: none.
  std::string trusted_proxies;
  // HTTPS on `bind`, with the certificate pair of [tls].
  bool tls = false;
  // Threads of the runtime that serves HTTP (0..max_threads); 0: one per CPU
  // the process may use.
  std::uint64_t threads = 0;
};

struct MqttConfig {
  std::string bind;
  // Further listeners, each optional: MQTT over TLS, over WebSocket (path
  // /mqtt) and over WebSocket on TLS.
  std::optional<std::string> tls_bind;
  std::optional<std::string> ws_bind;
  std::optional<std::string> wss_bind;
  std::uint64_t max_subscriptions_per_session = 10'000;
  std::uint64_t max_subscription_levels_per_session = 100'000;
  std::uint64_t max_queued_bytes_per_session = 64ULL * 1024 * 1024;
  // 0: a quarter of the machine's physical memory.
  std::uint64_t max_queued_bytes_total = 0;
  std::uint64_t max_retained_messages = 100'000;
  std::uint64_t max_retained_bytes = 256ULL * 1024 * 1024;
  std::uint64_t max_property_bytes = 64 * 1024;
  std::uint64_t receive_maximum = 128;
  std::uint64_t max_connections_per_address = 1'000;
  std::uint64_t max_handshaking_per_address = 100;
  // TCP no-delay on every MQTT listener: off leaves Nagle's algorithm on.
  bool tcp_nodelay = false;
  // Event loops serving MQTT connections, a thread each (0..max_threads); 0:
  // one per CPU the process may use.
  std::uint64_t threads = 0;
  // Microseconds an event loop that ran out of work polls before it sleeps,
  // while its pauses are that short (0..max_idle_spin_us); 0: never.
  std::uint64_t idle_spin_us = 0;
};

// The certificate pair of every TLS listener (MQTT over TLS, secure
// WebSocket, HTTPS), and the CAs of required client certificates.
struct TlsConfig {
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  std::optional<std::string> client_ca_file;
  // How often the files are looked at for a renewal.
  std::uint64_t check_interval_seconds = 30;
};

// The operations listener: plain HTTP serving /metrics, /healthz and
// /readyz. Absent: none.
struct MetricsConfig {
  std::optional<std::string> bind;
};

struct RegistrationPolicy {
  PolicyKind type = PolicyKind::push;
  std::optional<std::string> hook_url;
};

// The key under which registration tokens are hashed before they are stored.
// Changing it invalidates every token not yet redeemed.
inline constexpr std::string_view default_token_hash_key = "zarnic-token-key";

struct RegistrationConfig {
  RegistrationMode mode = RegistrationMode::open;
  std::optional<RegistrationPolicy> policy;
  std::string token_hash_key{default_token_hash_key};
};

struct SuspensionConfig {
  PolicyKind type = PolicyKind::push;
  std::optional<std::string> hook_url;
};

struct AdminConfig {
  std::string api_key;
};

struct NotificationsConfig {
  std::string notify_secret;
};

struct JwtConfig {
  std::string signing_key;
  std::uint64_t ttl_seconds = 3600;
};

struct Config {
  DatabaseConfig database;
  HttpConfig http;
  MqttConfig mqtt;
  RegistrationConfig registration;
  SuspensionConfig suspension;
  AdminConfig admin;
  NotificationsConfig notifications;
  JwtConfig jwt;
  TlsConfig tls;
  MetricsConfig metrics;

  // Loads the optional file at `path` (or its first existing candidate with a
  // known extension appended), overlays the ZARNIC__ variables of the process
  // environment, converts and validates. Errors carry the message `main` reports.
  static std::expected<Config, StartupError> load(const std::string& path);

  // The same from an explicit environment, for tests.
  static std::expected<Config, StartupError> load(const std::string& path, const EnvVars& env);
};

// Whether some listener speaks TLS (MQTT over TLS or secure WebSocket,
// HTTPS), and so needs the certificate pair of [tls].
bool uses_tls(const Config& config);

// Converts a merged tree into `Config` and validates it.
std::expected<Config, StartupError> from_tree(const Value& root);

}  // namespace zarnic::config
