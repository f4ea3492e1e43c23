#include "config/config.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

namespace zarnic::config {
namespace {

namespace fs = std::filesystem;

// Every mandatory key, given through the environment.
EnvVars full_env() {
  return {
      {"ZARNIC__DATABASE__PATH", "zarnic.db"},
      {"ZARNIC__HTTP__BIND", "127.0.0.1:8080"},
      {"ZARNIC__MQTT__BIND", "127.0.0.1:1883"},
      {"ZARNIC__REGISTRATION__MODE", "open"},
      {"ZARNIC__SUSPENSION__TYPE", "push"},
      {"ZARNIC__ADMIN__API_KEY", "admin-key"},
      {"ZARNIC__NOTIFICATIONS__NOTIFY_SECRET", "notify"},
      {"ZARNIC__JWT__SIGNING_KEY", "c2lnbmluZw"},
  };
}

EnvVars with(EnvVars env, std::string name, std::string value) {
  std::erase_if(env, [&](const auto& v) { return v.first == name; });
  env.emplace_back(std::move(name), std::move(value));
  return env;
}

EnvVars without(EnvVars env, std::string_view name) {
  std::erase_if(env, [&](const auto& v) { return v.first == name; });
  return env;
}

constexpr std::string_view full_toml = R"(
[database]
path = "file.db"
[http]
bind = "0.0.0.0:8080"
[mqtt]
bind = "0.0.0.0:1883"
[registration]
mode = "policy"
[registration.policy]
type = "hook"
hook_url = "https://hook.example/allow"
[suspension]
type = "push"
[admin]
api_key = "file-admin-key"
[notifications]
notify_secret = "file-notify"
[jwt]
signing_key = "ZmlsZQ"
ttl_seconds = 120
)";

class ConfigLoad : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zarnic-config-test-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, std::string_view text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  std::string missing() const { return (dir_ / "absent.toml").string(); }

  fs::path dir_;
};

TEST_F(ConfigLoad, EnvironmentAloneIsEnough) {
  auto config = Config::load(missing(), full_env());
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->database.path, "zarnic.db");
  EXPECT_EQ(config->http.bind, "127.0.0.1:8080");
  EXPECT_EQ(config->registration.mode, RegistrationMode::open);
  EXPECT_FALSE(config->registration.policy);
  EXPECT_EQ(config->suspension.type, PolicyKind::push);
  EXPECT_FALSE(config->suspension.hook_url);
  EXPECT_EQ(config->admin.api_key, "admin-key");
  EXPECT_EQ(config->jwt.ttl_seconds, 3600u);
  EXPECT_EQ(config->registration.token_hash_key, "zarnic-token-key");
}

TEST_F(ConfigLoad, FileValuesWithEnvironmentOverridingKeyByKey) {
  const std::string path = write("zarnic.toml", full_toml);
  auto config = Config::load(path, {{"ZARNIC__JWT__TTL_SECONDS", "60"},
                                    {"ZARNIC__REGISTRATION__POLICY__TYPE", "push"},
                                    {"ZARNIC__REGISTRATION__TOKEN_HASH_KEY", "deployment-key"}});
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->database.path, "file.db");
  EXPECT_EQ(config->jwt.signing_key, "ZmlsZQ");
  EXPECT_EQ(config->jwt.ttl_seconds, 60u);
  EXPECT_EQ(config->registration.mode, RegistrationMode::policy);
  ASSERT_TRUE(config->registration.policy);
  EXPECT_EQ(config->registration.policy->type, PolicyKind::push);
  EXPECT_EQ(config->registration.policy->hook_url, "https://hook.example/allow");
  EXPECT_EQ(config->registration.token_hash_key, "deployment-key");
}

TEST_F(ConfigLoad, TextKeysTakeTheTextFormOfNumbersAndBooleans) {
  auto config = Config::load(missing(), with(with(with(full_env(), "ZARNIC__DATABASE__PATH", "0042"),
                                                  "ZARNIC__NOTIFICATIONS__NOTIFY_SECRET", "1e3"),
                                             "ZARNIC__ADMIN__API_KEY", "TRUE"));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->database.path, "42");
  EXPECT_EQ(config->notifications.notify_secret, "1000");
  EXPECT_EQ(config->admin.api_key, "true");
}

TEST_F(ConfigLoad, TtlAcceptsNonNegativeIntegersAndTextHoldingOne) {
  const std::pair<std::string, std::uint64_t> cases[] = {{"0", 0}, {"60", 60}, {"1e3", 1000}, {"9223372036854775807", 9223372036854775807u}};
  for (const auto& [text, expected] : cases) {
    auto config = Config::load(missing(), with(full_env(), "ZARNIC__JWT__TTL_SECONDS", text));
    ASSERT_TRUE(config) << text << ": " << config.error().message;
    EXPECT_EQ(config->jwt.ttl_seconds, expected) << text;
  }
  const std::string path = write("ttl.toml", "[jwt]\nttl_seconds = \"90\"\n");
  auto config = Config::load(path, without(full_env(), "ZARNIC__JWT__TTL_SECONDS"));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->jwt.ttl_seconds, 90u);
}

TEST_F(ConfigLoad, ErrorMessages) {
  const std::string admin_message = "admin.api_key is not set.\nGenerate one with: openssl rand -hex 32";
  const std::string signing_message =
      "jwt.signing_key is not set.\nGenerate one with: openssl rand -base64 32 | tr '+/' '-_' | tr -d '='";
  const std::pair<EnvVars, std::string> cases[] = {
      {{}, "missing field `database`"},
      {with(without(full_env(), "ZARNIC__DATABASE__PATH"), "ZARNIC__DATABASE__UNKNOWN", "x"), "missing field `path`"},
      {without(full_env(), "ZARNIC__DATABASE__PATH"), "missing field `database`"},
      {with(without(full_env(), "ZARNIC__SUSPENSION__TYPE"), "ZARNIC__SUSPENSION__HOOK_URL", "http://x"), "missing field `type`"},
      {with(without(full_env(), "ZARNIC__JWT__SIGNING_KEY"), "ZARNIC__JWT__TTL_SECONDS", "5"), "missing field `signing_key`"},
      {without(full_env(), "ZARNIC__NOTIFICATIONS__NOTIFY_SECRET"), "missing field `notifications`"},
      {with(full_env(), "ZARNIC__REGISTRATION__MODE", "Open"), "unknown variant `Open`, expected one of `open`, `closed`, `policy`"},
      {with(full_env(), "ZARNIC__SUSPENSION__TYPE", "pull"), "unknown variant `pull`, expected `push` or `hook`"},
      {with(full_env(), "ZARNIC__REGISTRATION__POLICY__HOOK_URL", "http://x"), "missing field `type`"},
      {with(full_env(), "ZARNIC__JWT__TTL_SECONDS", "abc"),
       "invalid type: string \"abc\", expected a non-negative integer for key `jwt.ttl_seconds`"},
      {with(full_env(), "ZARNIC__JWT__TTL_SECONDS", "-5"),
       "invalid type: integer `-5`, expected a non-negative integer for key `jwt.ttl_seconds`"},
      {with(full_env(), "ZARNIC__JWT__TTL_SECONDS", "1.5"),
       "invalid type: floating point `1.5`, expected a non-negative integer for key `jwt.ttl_seconds`"},
      {with(full_env(), "ZARNIC__HTTP", "flat"), "invalid type: string \"flat\", expected a map for key `http`"},
      {with(full_env(), "ZARNIC__METRICS", "flat"), "invalid type: string \"flat\", expected a map for key `metrics`"},
      {with(full_env(), "ZARNIC__ADMIN__API_KEY", ""), admin_message},
      {without(full_env(), "ZARNIC__ADMIN__API_KEY"), "missing field `admin`"},
      {with(full_env(), "ZARNIC__JWT__SIGNING_KEY", ""), signing_message},
      {with(with(full_env(), "ZARNIC__JWT__SIGNING_KEY", ""), "ZARNIC__ADMIN__API_KEY", ""), admin_message},
      {with(full_env(), "ZARNIC__MQTT__RECEIVE_MAXIMUM", "0"), "mqtt.receive_maximum must be between 1 and 65535"},
      {with(full_env(), "ZARNIC__MQTT__RECEIVE_MAXIMUM", "65536"), "mqtt.receive_maximum must be between 1 and 65535"},
      {with(full_env(), "ZARNIC__MQTT__THREADS", "1025"),
       "mqtt.threads must be between 0 and 1024 (0: one per CPU the process may use)"},
      {with(full_env(), "ZARNIC__MQTT__IDLE_SPIN_US", "1001"), "mqtt.idle_spin_us must be between 0 and 1000 (0: never)"},
      {with(full_env(), "ZARNIC__HTTP__THREADS", "100000"),
       "http.threads must be between 0 and 1024 (0: one per CPU the process may use)"},
      {with(full_env(), "ZARNIC__HTTP__THREADS", "-1"),
       "invalid type: integer `-1`, expected a non-negative integer for key `http.threads`"},
      {with(full_env(), "ZARNIC__MQTT__MAX_PROPERTY_BYTES", "lots"),
       "invalid type: string \"lots\", expected a non-negative integer for key `mqtt.max_property_bytes`"},
      {with(full_env(), "ZARNIC__HTTP__RATE_LIMIT_ENABLED", "1"),
       "invalid type: integer `1`, expected a boolean for key `http.rate_limit_enabled`"},
  };
  for (const auto& [env, message] : cases) {
    auto config = Config::load(missing(), env);
    ASSERT_FALSE(config) << message;
    EXPECT_EQ(config.error().message, message);
  }
}

TEST_F(ConfigLoad, FileErrorsNameTheFile) {
  const std::string typed = write("typed.toml", "[jwt]\nttl_seconds = \"soon\"\n");
  auto config = Config::load(typed, without(full_env(), "ZARNIC__JWT__TTL_SECONDS"));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message,
            "invalid type: string \"soon\", expected a non-negative integer for key `jwt.ttl_seconds` in " + typed);

  const std::string broken = write("broken.toml", "[database\npath = 1\n");
  config = Config::load(broken, full_env());
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().message.ends_with(" in " + broken)) << config.error().message;
}

TEST_F(ConfigLoad, AdminSectionWithoutKeyAndEmptyOverride) {
  std::string toml(full_toml);
  toml.replace(toml.find("api_key = \"file-admin-key\"\n"), 26, "");
  const std::string without_key = write("nokey.toml", toml);
  auto config = Config::load(without_key, {});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message, "admin.api_key is not set.\nGenerate one with: openssl rand -hex 32");

  const std::string with_key = write("key.toml", full_toml);
  config = Config::load(with_key, {{"ZARNIC__ADMIN__API_KEY", ""}});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message, "admin.api_key is not set.\nGenerate one with: openssl rand -hex 32");

  config = Config::load(with_key, {{"ZARNIC__ADMIN__API_KEY", "   "}});
  ASSERT_TRUE(config) << "a key of blanks passes";
}

TEST_F(ConfigLoad, FileIsFoundByCandidateExtension) {
  write("app.json", R"({"database": {"path": "from-json.db"}})");
  auto config = Config::load((dir_ / "app").string(), without(full_env(), "ZARNIC__DATABASE__PATH"));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->database.path, "from-json.db");

  write("zarnic.toml.yaml", "database:\n  path: from-yaml.db\n");
  config = Config::load((dir_ / "zarnic.toml").string(), without(full_env(), "ZARNIC__DATABASE__PATH"));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->database.path, "from-yaml.db");

  // A path ending in a separator (as an empty path does) makes the candidate a
  // dot-file: its format is still the extension appended.
  write(".ron", "(database: (path: \"from-ron.db\"))");
  config = Config::load((dir_ / "").string(), without(full_env(), "ZARNIC__DATABASE__PATH"));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->database.path, "from-ron.db");
}

// Every limit key: its default, a value from the file, an environment
// override, and the wrong-type error naming it.
TEST_F(ConfigLoad, MetricsBindIsOptionalAndTakenFromFileOrEnvironment) {
  auto absent = Config::load(missing(), full_env());
  ASSERT_TRUE(absent) << absent.error().message;
  EXPECT_FALSE(absent->metrics.bind);

  const std::string path = write("metrics.toml", "[metrics]\nbind = \"127.0.0.1:9464\"\n");
  auto from_file = Config::load(path, full_env());
  ASSERT_TRUE(from_file) << from_file.error().message;
  EXPECT_EQ(from_file->metrics.bind, "127.0.0.1:9464");

  auto overridden = Config::load(path, with(full_env(), "ZARNIC__METRICS__BIND", "[::1]:9100"));
  ASSERT_TRUE(overridden) << overridden.error().message;
  EXPECT_EQ(overridden->metrics.bind, "[::1]:9100");

  auto empty_section = Config::load(write("empty.toml", "[metrics]\n"), full_env());
  ASSERT_TRUE(empty_section) << empty_section.error().message;
  EXPECT_FALSE(empty_section->metrics.bind);
}

TEST_F(ConfigLoad, LimitKeys) {
  struct Case {
    std::string_view section;
    std::string_view key;
    std::uint64_t (*get)(const Config&);
    std::uint64_t fallback;
  };
  const Case cases[] = {
      {"mqtt", "max_subscriptions_per_session", [](const Config& c) { return c.mqtt.max_subscriptions_per_session; }, 10'000},
      {"mqtt", "max_queued_bytes_per_session", [](const Config& c) { return c.mqtt.max_queued_bytes_per_session; }, 64ULL << 20},
      {"mqtt", "max_queued_bytes_total", [](const Config& c) { return c.mqtt.max_queued_bytes_total; }, 0},
      {"mqtt", "max_retained_messages", [](const Config& c) { return c.mqtt.max_retained_messages; }, 100'000},
      {"mqtt", "max_retained_bytes", [](const Config& c) { return c.mqtt.max_retained_bytes; }, 256ULL << 20},
      {"mqtt", "max_property_bytes", [](const Config& c) { return c.mqtt.max_property_bytes; }, 65'536},
      {"mqtt", "receive_maximum", [](const Config& c) { return c.mqtt.receive_maximum; }, 128},
      {"mqtt", "max_connections_per_address", [](const Config& c) { return c.mqtt.max_connections_per_address; }, 1'000},
      {"mqtt", "max_handshaking_per_address", [](const Config& c) { return c.mqtt.max_handshaking_per_address; }, 100},
      {"mqtt", "tcp_nodelay", [](const Config& c) -> std::uint64_t { return c.mqtt.tcp_nodelay; }, 0},
      {"mqtt", "threads", [](const Config& c) { return c.mqtt.threads; }, 0},
      {"mqtt", "idle_spin_us", [](const Config& c) { return c.mqtt.idle_spin_us; }, 0},
      {"http", "max_connections", [](const Config& c) { return c.http.max_connections; }, 4'096},
      {"http", "max_connections_per_address", [](const Config& c) { return c.http.max_connections_per_address; }, 256},
      {"http", "rate_limit_enabled", [](const Config& c) -> std::uint64_t { return c.http.rate_limit_enabled; }, 1},
      {"http", "rate_limit_per_second", [](const Config& c) { return c.http.rate_limit_per_second; }, 20},
      {"http", "rate_limit_burst", [](const Config& c) { return c.http.rate_limit_burst; }, 100},
      {"http", "threads", [](const Config& c) { return c.http.threads; }, 0},
  };
  auto defaults = Config::load(missing(), full_env());
  ASSERT_TRUE(defaults) << defaults.error().message;
  EXPECT_EQ(defaults->http.trusted_proxies, "");

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "." + std::string(c.key));
    EXPECT_EQ(c.get(*defaults), c.fallback);
    const bool flag = c.key == "rate_limit_enabled" || c.key == "tcp_nodelay";
    const std::string in_file = flag ? "false" : "7";
    const std::string path =
        write("limits.toml", fmt::format("[{}]\nbind = \"127.0.0.1:9\"\n{} = {}\n", c.section, c.key, in_file));
    auto from_file = Config::load(path, full_env());
    ASSERT_TRUE(from_file) << from_file.error().message;
    EXPECT_EQ(c.get(*from_file), flag ? 0u : 7u);

    std::string variable = fmt::format("ZARNIC__{}__{}", c.section, c.key);
    std::ranges::transform(variable, variable.begin(), [](unsigned char ch) { return std::toupper(ch); });
    auto overridden = Config::load(path, with(full_env(), variable, flag ? "TRUE" : "9"));
    ASSERT_TRUE(overridden) << overridden.error().message;
    EXPECT_EQ(c.get(*overridden), flag ? 1u : 9u);

    auto wrong = Config::load(missing(), with(full_env(), variable, "many"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message,
              fmt::format("invalid type: string \"many\", expected {} for key `{}.{}`",
                          flag ? "a boolean" : "a non-negative integer", c.section, c.key));
  }

  const std::string proxies = write("proxies.toml", "[http]\nbind = \"127.0.0.1:9\"\ntrusted_proxies = \"10.0.0.1\"\n");
  auto config = Config::load(proxies, full_env());
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->http.trusted_proxies, "10.0.0.1");

  config = Config::load(missing(),
                        with(with(full_env(), "ZARNIC__MQTT__THREADS", "1024"), "ZARNIC__HTTP__THREADS", "1024"));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->mqtt.threads, 1024u);
  EXPECT_EQ(config->http.threads, 1024u);
}

TEST_F(ConfigLoad, UnusableFilesAreSkippedSilently) {
  const std::string files[] = {
      write("zarnic.conf", "[database]\npath = \"conf.db\"\n"),
      write("latin1.toml", "[database]\npath = \"caf\xe9.db\"\n"),
      (dir_ / "nowhere" / "zarnic.toml").string(),
      dir_.string(),
  };
  for (const std::string& path : files) {
    auto config = Config::load(path, full_env());
    ASSERT_TRUE(config) << path << ": " << config.error().message;
    EXPECT_EQ(config->database.path, "zarnic.db") << path;
  }
}

}  // namespace
}  // namespace zarnic::config
