#include "config/config.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <initializer_list>
#include <span>

#include "config/file_source.hpp"

namespace zarnic::config {
namespace {

template <class T>
using Loaded = std::expected<T, StartupError>;

StartupError fail(std::string message) { return StartupError{std::move(message), {}}; }

std::string join_key(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

StartupError invalid_type(const Value& found, std::string_view expected, std::string_view key) {
  std::string message = fmt::format("invalid type: {}, expected {} for key `{}`", describe(found), expected, key);
  if (!found.origin.empty()) message += " in " + found.origin;
  return fail(std::move(message));
}

// Walks one table of the tree, remembering its dotted key for messages.
class Section {
 public:
  Section(const Table& table, std::string key) : table_(&table), key_(std::move(key)) {}

  // The value at `name`, treating null as absent.
  const Value* find(std::string_view name) const {
    const Value* value = table_->find(name);
    return value == nullptr || value->is_null() ? nullptr : value;
  }

  Loaded<Section> section(std::string_view name) const {
    const Value* value = table_->find(name);
    if (value == nullptr) return std::unexpected(fail(fmt::format("missing field `{}`", name)));
    return as_section(*value, name);
  }

  Loaded<std::optional<Section>> optional_section(std::string_view name) const {
    const Value* value = find(name);
    if (value == nullptr) return std::nullopt;
    return as_section(*value, name);
  }

  Loaded<std::string> text(std::string_view name) const {
    const Value* value = table_->find(name);
    if (value == nullptr) return std::unexpected(fail(fmt::format("missing field `{}`", name)));
    return as_text(*value, name);
  }

  Loaded<std::optional<std::string>> optional_text(std::string_view name) const {
    const Value* value = find(name);
    if (value == nullptr) return std::nullopt;
    return as_text(*value, name);
  }

  template <class Enum, std::size_t N>
  Loaded<Enum> variant(std::string_view name, const std::array<std::pair<std::string_view, Enum>, N>& values) const {
    Loaded<std::string> raw = text(name);
    if (!raw) return std::unexpected(raw.error());
    for (const auto& [spelling, value] : values) {
      if (spelling == *raw) return value;
    }
    return std::unexpected(fail(fmt::format("unknown variant `{}`, expected {}", *raw, expected_list(values))));
  }

  Loaded<bool> boolean_or(std::string_view name, bool fallback) const {
    const Value* value = find(name);
    if (value == nullptr) return fallback;
    if (const auto* b = std::get_if<bool>(&value->data)) return *b;
    if (const auto* s = std::get_if<std::string>(&value->data)) {
      if (*s == "true") return true;
      if (*s == "false") return false;
    }
    return std::unexpected(invalid_type(*value, "a boolean", join_key(key_, name)));
  }

  Loaded<std::uint64_t> unsigned_or(std::string_view name, std::uint64_t fallback) const {
    const Value* value = find(name);
    if (value == nullptr) return fallback;
    constexpr std::string_view expected = "a non-negative integer";
    const std::string key = join_key(key_, name);
    if (const auto* i = std::get_if<std::int64_t>(&value->data)) {
      if (*i >= 0) return static_cast<std::uint64_t>(*i);
    } else if (const auto* d = std::get_if<double>(&value->data)) {
      if (*d >= 0 && *d < 18446744073709551616.0 && std::trunc(*d) == *d) return static_cast<std::uint64_t>(*d);
    } else if (const auto* s = std::get_if<std::string>(&value->data)) {
      std::uint64_t parsed = 0;
      auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), parsed);
      if (!s->empty() && ec == std::errc{} && end == s->data() + s->size()) return parsed;
    }
    return std::unexpected(invalid_type(*value, expected, key));
  }

 private:
  Loaded<Section> as_section(const Value& value, std::string_view name) const {
    const Table* table = value.as_table();
    if (table == nullptr) return std::unexpected(invalid_type(value, "a map", join_key(key_, name)));
    return Section(*table, join_key(key_, name));
  }

  Loaded<std::string> as_text(const Value& value, std::string_view name) const {
    if (const auto* s = std::get_if<std::string>(&value.data)) return *s;
    if (const auto* b = std::get_if<bool>(&value.data)) return std::string(*b ? "true" : "false");
    if (const auto* i = std::get_if<std::int64_t>(&value.data)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&value.data)) return float_text(*d);
    return std::unexpected(invalid_type(value, "a string", join_key(key_, name)));
  }

  template <class Enum, std::size_t N>
  static std::string expected_list(const std::array<std::pair<std::string_view, Enum>, N>& values) {
    if constexpr (N == 1) {
      return fmt::format("`{}`", values[0].first);
    } else if constexpr (N == 2) {
      return fmt::format("`{}` or `{}`", values[0].first, values[1].first);
    } else {
      std::string out = "one of ";
      for (std::size_t i = 0; i < N; ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", values[i].first);
      return out;
    }
  }

  const Table* table_;
  std::string key_;
};

constexpr std::array<std::pair<std::string_view, RegistrationMode>, 3> registration_modes{{
    {"open", RegistrationMode::open},
    {"closed", RegistrationMode::closed},
    {"policy", RegistrationMode::policy},
}};

constexpr std::array<std::pair<std::string_view, PolicyKind>, 2> policy_kinds{{
    {"push", PolicyKind::push},
    {"hook", PolicyKind::hook},
}};

// Unwraps a Loaded<T> into `target`, returning the error from the enclosing function.
#define ZARNIC_TRY_ASSIGN(target, expr)              \
  do {                                               \
    auto zarnic_result_ = (expr);                    \
    if (!zarnic_result_) {                           \
      return std::unexpected(zarnic_result_.error()); \
    }                                                \
    target = std::move(*zarnic_result_);             \
  } while (false)

Loaded<RegistrationConfig> registration_from(const Section& s) {
  RegistrationConfig out;
  ZARNIC_TRY_ASSIGN(out.mode, s.variant("mode", registration_modes));
  std::optional<Section> policy;
  ZARNIC_TRY_ASSIGN(policy, s.optional_section("policy"));
  if (policy) {
    RegistrationPolicy p;
    ZARNIC_TRY_ASSIGN(p.type, policy->variant("type", policy_kinds));
    ZARNIC_TRY_ASSIGN(p.hook_url, policy->optional_text("hook_url"));
    out.policy = std::move(p);
  }
  std::optional<std::string> token_hash_key;
  ZARNIC_TRY_ASSIGN(token_hash_key, s.optional_text("token_hash_key"));
  if (token_hash_key) out.token_hash_key = std::move(*token_hash_key);
  return out;
}

std::string threads_range_message(std::string_view section) {
  return fmt::format("{}.threads must be between 0 and {} (0: one per CPU the process may use)", section, max_threads);
}

Loaded<HttpConfig> http_from(const Section& s) {
  HttpConfig out;
  ZARNIC_TRY_ASSIGN(out.bind, s.text("bind"));
  ZARNIC_TRY_ASSIGN(out.max_connections, s.unsigned_or("max_connections", out.max_connections));
  ZARNIC_TRY_ASSIGN(out.max_connections_per_address,
                    s.unsigned_or("max_connections_per_address", out.max_connections_per_address));
  ZARNIC_TRY_ASSIGN(out.rate_limit_enabled, s.boolean_or("rate_limit_enabled", out.rate_limit_enabled));
  ZARNIC_TRY_ASSIGN(out.rate_limit_per_second, s.unsigned_or("rate_limit_per_second", out.rate_limit_per_second));
  ZARNIC_TRY_ASSIGN(out.rate_limit_burst, s.unsigned_or("rate_limit_burst", out.rate_limit_burst));
  std::optional<std::string> proxies;
  ZARNIC_TRY_ASSIGN(proxies, s.optional_text("trusted_proxies"));
  out.trusted_proxies = proxies.value_or("");
  ZARNIC_TRY_ASSIGN(out.tls, s.boolean_or("tls", out.tls));
  ZARNIC_TRY_ASSIGN(out.threads, s.unsigned_or("threads", out.threads));
  if (out.threads > max_threads) return std::unexpected(fail(threads_range_message("http")));
  return out;
}

Loaded<MqttConfig> mqtt_from(const Section& s) {
  MqttConfig out;
  ZARNIC_TRY_ASSIGN(out.bind, s.text("bind"));
  ZARNIC_TRY_ASSIGN(out.tls_bind, s.optional_text("tls_bind"));
  ZARNIC_TRY_ASSIGN(out.ws_bind, s.optional_text("ws_bind"));
  ZARNIC_TRY_ASSIGN(out.wss_bind, s.optional_text("wss_bind"));
  for (auto& [name, field] : std::initializer_list<std::pair<std::string_view, std::uint64_t*>>{
           {"max_subscriptions_per_session", &out.max_subscriptions_per_session},
           {"max_subscription_levels_per_session", &out.max_subscription_levels_per_session},
           {"max_queued_bytes_per_session", &out.max_queued_bytes_per_session},
           {"max_queued_bytes_total", &out.max_queued_bytes_total},
           {"max_retained_messages", &out.max_retained_messages},
           {"max_retained_bytes", &out.max_retained_bytes},
           {"max_property_bytes", &out.max_property_bytes},
           {"receive_maximum", &out.receive_maximum},
           {"max_connections_per_address", &out.max_connections_per_address},
           {"max_handshaking_per_address", &out.max_handshaking_per_address},
           {"threads", &out.threads},
           {"idle_spin_us", &out.idle_spin_us},
       }) {
    ZARNIC_TRY_ASSIGN(*field, s.unsigned_or(name, *field));
  }
  ZARNIC_TRY_ASSIGN(out.tcp_nodelay, s.boolean_or("tcp_nodelay", out.tcp_nodelay));
  if (out.receive_maximum == 0 || out.receive_maximum > 65'535) {
    return std::unexpected(fail("mqtt.receive_maximum must be between 1 and 65535"));
  }
  if (out.threads > max_threads) return std::unexpected(fail(threads_range_message("mqtt")));
  if (out.idle_spin_us > max_idle_spin_us) {
    return std::unexpected(fail(fmt::format("mqtt.idle_spin_us must be between 0 and {} (0: never)", max_idle_spin_us)));
  }
  return out;
}

Loaded<TlsConfig> tls_from(const Section& s) {
  TlsConfig out;
  ZARNIC_TRY_ASSIGN(out.cert_file, s.optional_text("cert_file"));
  ZARNIC_TRY_ASSIGN(out.key_file, s.optional_text("key_file"));
  ZARNIC_TRY_ASSIGN(out.client_ca_file, s.optional_text("client_ca_file"));
  ZARNIC_TRY_ASSIGN(out.check_interval_seconds, s.unsigned_or("check_interval_seconds", out.check_interval_seconds));
  if (out.check_interval_seconds == 0 || out.check_interval_seconds > 60) {
    return std::unexpected(fail("tls.check_interval_seconds must be between 1 and 60"));
  }
  return out;
}

// A listener that speaks TLS needs the certificate pair: names the first key
// missing and what needs it.
std::optional<StartupError> missing_tls_files(const Config& config) {
  if (!uses_tls(config)) return std::nullopt;
  std::string_view needs;
  if (config.mqtt.tls_bind) {
    needs = "mqtt.tls_bind";
  } else if (config.mqtt.wss_bind) {
    needs = "mqtt.wss_bind";
  } else {
    needs = "http.tls = true";
  }
  for (const auto& [key, value] : {std::pair<std::string_view, const std::optional<std::string>&>{
                                       "tls.cert_file", config.tls.cert_file},
                                   {"tls.key_file", config.tls.key_file}}) {
    if (!value || value->empty()) return fail(fmt::format("{} is not set; {} needs it", key, needs));
  }
  return std::nullopt;
}

Loaded<SuspensionConfig> suspension_from(const Section& s) {
  SuspensionConfig out;
  ZARNIC_TRY_ASSIGN(out.type, s.variant("type", policy_kinds));
  ZARNIC_TRY_ASSIGN(out.hook_url, s.optional_text("hook_url"));
  return out;
}

Loaded<Config> convert(const Section& root) {
  Config config;
  std::optional<Section> s;
  ZARNIC_TRY_ASSIGN(s, root.section("database"));
  ZARNIC_TRY_ASSIGN(config.database.path, s->text("path"));
  ZARNIC_TRY_ASSIGN(s, root.section("http"));
  ZARNIC_TRY_ASSIGN(config.http, http_from(*s));
  ZARNIC_TRY_ASSIGN(s, root.section("mqtt"));
  ZARNIC_TRY_ASSIGN(config.mqtt, mqtt_from(*s));
  ZARNIC_TRY_ASSIGN(s, root.section("registration"));
  ZARNIC_TRY_ASSIGN(config.registration, registration_from(*s));
  ZARNIC_TRY_ASSIGN(s, root.section("suspension"));
  ZARNIC_TRY_ASSIGN(config.suspension, suspension_from(*s));
  ZARNIC_TRY_ASSIGN(s, root.section("admin"));
  std::optional<std::string> api_key;
  ZARNIC_TRY_ASSIGN(api_key, s->optional_text("api_key"));
  config.admin.api_key = api_key.value_or("");
  ZARNIC_TRY_ASSIGN(s, root.section("notifications"));
  ZARNIC_TRY_ASSIGN(config.notifications.notify_secret, s->text("notify_secret"));
  ZARNIC_TRY_ASSIGN(s, root.section("jwt"));
  ZARNIC_TRY_ASSIGN(config.jwt.signing_key, s->text("signing_key"));
  ZARNIC_TRY_ASSIGN(config.jwt.ttl_seconds, s->unsigned_or("ttl_seconds", 3600));
  ZARNIC_TRY_ASSIGN(s, root.optional_section("tls"));
  if (s) ZARNIC_TRY_ASSIGN(config.tls, tls_from(*s));
  ZARNIC_TRY_ASSIGN(s, root.optional_section("metrics"));
  if (s) ZARNIC_TRY_ASSIGN(config.metrics.bind, s->optional_text("bind"));
  if (std::optional<StartupError> missing = missing_tls_files(config)) return std::unexpected(std::move(*missing));
  return config;
}

#undef ZARNIC_TRY_ASSIGN

}  // namespace

bool uses_tls(const Config& config) {
  return config.http.tls || config.mqtt.tls_bind || config.mqtt.wss_bind;
}

std::expected<Config, StartupError> from_tree(const Value& root) {
  static const Table empty;
  const Table* table = root.as_table();
  Loaded<Config> config = convert(Section(table != nullptr ? *table : empty, ""));
  if (!config) return config;
  if (config->admin.api_key.empty()) {
    return std::unexpected(fail("admin.api_key is not set.\nGenerate one with: openssl rand -hex 32"));
  }
  // An empty HMAC key would let anybody sign tokens.
  if (config->jwt.signing_key.empty()) {
    return std::unexpected(fail(
        "jwt.signing_key is not set.\nGenerate one with: openssl rand -base64 32 | tr '+/' '-_' | tr -d '='"));
  }
  return config;
}

std::expected<Config, StartupError> Config::load(const std::string& path) {
  return load(path, process_environment());
}

std::expected<Config, StartupError> Config::load(const std::string& path, const EnvVars& env) {
  auto file = read_config_file(path);
  if (!file) return std::unexpected(fail(file.error()));
  Value root = file->has_value() ? std::move(**file) : Value{Table{}};
  merge_into(root, env_source(env));
  return from_tree(root);
}

}  // namespace zarnic::config
