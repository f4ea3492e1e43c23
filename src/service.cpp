#include "service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <sys/resource.h>
#include <system_error>

#include "api/http/server.hpp"
#include "api/operations.hpp"
#include "api/routes.hpp"
#include "broker/run.hpp"
#include "cli/args.hpp"
#include "cli/env_file.hpp"
#include "config/config.hpp"
#include "crypto/jwt.hpp"
#include "error.hpp"
#include "db/connect.hpp"
#include "log/log.hpp"
#include "metrics/app_metrics.hpp"
#include "mqtt/engine.hpp"
#include "mqtt/net/tls_context.hpp"
#include "purge.hpp"
#include "socket_address.hpp"
#include "state.hpp"

namespace zarnic {

namespace asio = boost::asio;

namespace {

StartupError failure(std::string message) { return StartupError{std::move(message), {}}; }

// The completion of a background task: a task that ends by an exception is a
// fault of ours, logged at ERROR.
auto report_task_failure(std::string_view task) {
  return [task](std::exception_ptr fault) {
    if (fault) log::error("zarnic", "{} failed: {}", task, describe_exception(fault));
  };
}

// The operating system's text for an error, with its number.
std::string os_error_text(const boost::system::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

// Opens, binds and listens; the error is the operating system's text.
std::expected<void, StartupError> bind_listener(asio::ip::tcp::acceptor& acceptor,
                                                const asio::ip::tcp::endpoint& endpoint) {
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(failure(os_error_text(error)));
  return {};
}

// The HTTP server's settings from [http]; refuses proxy addresses that are
// not IP addresses and rate limits that would never let a request through.
std::expected<api::http::ServerSettings, StartupError> http_settings(const config::HttpConfig& http) {
  api::http::ServerSettings settings;
  settings.max_connections = http.max_connections;
  settings.max_connections_per_address = http.max_connections_per_address;
  auto proxies = api::http::TrustedProxies::parse(http.trusted_proxies);
  if (!proxies) return std::unexpected(failure("invalid http.trusted_proxies: " + proxies.error()));
  settings.trusted_proxies = std::move(*proxies);
  if (http.rate_limit_enabled && (http.rate_limit_per_second == 0 || http.rate_limit_burst == 0)) {
    return std::unexpected(failure(
        "http.rate_limit_per_second and http.rate_limit_burst must be at least 1 while rate limits are enabled"));
  }
  return settings;
}

// Raises the soft limit on open files to the hard limit, as servers holding
// thousands of sockets do, and returns the limit in force afterwards.
rlim_t raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

// Warns when idle HTTP connections alone could use up the descriptors the
// broker and the database need.
void check_descriptor_budget(const config::HttpConfig& http, rlim_t open_files) {
  if (open_files == RLIM_INFINITY) return;
  if (http.max_connections == 0 || http.max_connections > open_files / 2) {
    log::warn("zarnic", "http.max_connections ({}) allows more than half of the process's {} open files; "
              "HTTP connections could leave the broker without descriptors",
              http.max_connections == 0 ? std::string("no limit") : std::to_string(http.max_connections),
              static_cast<std::uint64_t>(open_files));
  }
}

// Loads the certificate pair of [tls]; the error names the file at fault.
std::expected<std::shared_ptr<mqtt::net::TlsCertificates>, StartupError> load_certificates(
    const config::TlsConfig& tls) {
  auto loaded = mqtt::net::TlsCertificates::load(
      mqtt::net::TlsFiles{tls.cert_file.value_or(""), tls.key_file.value_or(""), tls.client_ca_file.value_or("")});
  if (!loaded) return std::unexpected(failure("cannot load the TLS certificate: " + loaded.error()));
  return std::move(*loaded);
}

// Looks at the HTTPS certificate files every `interval` and loads them again
// when they changed; the MQTT listeners watch their own.
asio::awaitable<void> watch_https_certificates(std::shared_ptr<mqtt::net::TlsCertificates> certificates,
                                               std::chrono::seconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    std::string error;
    switch (certificates->reload_if_changed(error)) {
      case mqtt::net::TlsCertificates::Reload::unchanged:
        break;
      case mqtt::net::TlsCertificates::Reload::reloaded:
        log::info("zarnic::http", "HTTPS certificate reloaded from {}", certificates->files().cert_file);
        break;
      case mqtt::net::TlsCertificates::Reload::failed:
        log::error("zarnic::http",
                   "the HTTPS certificate files changed but cannot be loaded: {}; new connections go on with the "
                   "previous certificate",
                   error);
        break;
    }
  }
}

// How many threads serve MQTT and HTTP: the count a setting asks for, else
// one per CPU the process may use, so that a process pinned to fewer CPUs
// than the machine has (taskset, a container's CPU quota) does not run
// threads that take turns on one core.
struct ThreadCounts {
  std::size_t cpus;
  std::size_t mqtt_loops;
  std::size_t http_threads;
};

ThreadCounts thread_counts(const config::Config& config) {
  const std::size_t cpus = mqtt::usable_cpus();
  const auto or_cpus = [cpus](std::uint64_t setting) {
    return setting == 0 ? cpus : static_cast<std::size_t>(setting);
  };
  return ThreadCounts{cpus, or_cpus(config.mqtt.threads), or_cpus(config.http.threads)};
}

// One INFO line with both counts and where they come from: "using 3 MQTT
// event loops (mqtt.threads = 3) and 1 HTTP thread (CPUs available: 1)".
void log_thread_counts(const ThreadCounts& counts, const config::Config& config) {
  const auto counted = [](std::size_t count, std::string_view what, std::uint64_t setting, std::string_view key) {
    return fmt::format("{} {}{}{}", count, what, count == 1 ? "" : "s",
                       setting == 0 ? std::string() : fmt::format(" ({} = {})", key, setting));
  };
  log::info("zarnic", "using {} and {} (CPUs available: {})",
            counted(counts.mqtt_loops, "MQTT event loop", config.mqtt.threads, "mqtt.threads"),
            counted(counts.http_threads, "HTTP thread", config.http.threads, "http.threads"), counts.cpus);
}

// The pool's settings, with its waits and failures counted in the metrics.
db::PoolSettings counted_pool_settings() {
  db::PoolSettings settings;
  settings.on_wait = [](std::chrono::steady_clock::duration waited) {
    metrics::app().db_pool_wait.observe(std::chrono::duration<double>(waited).count());
  };
  settings.on_error = [] { metrics::app().db_error(); };
  return settings;
}

// Counts each answered API request by its route pattern and status.
void count_requests(api::http::ServerSettings& settings) {
  settings.observe = [](std::string_view route, unsigned status, std::chrono::steady_clock::duration took) {
    metrics::app().http.observe(route.empty() ? metrics::unmatched_route : route, status,
                                std::chrono::duration<double>(took).count());
  };
}

// Binds the operations listener of [metrics] and serves it; nothing when it
// is not configured.
std::expected<void, StartupError> serve_operations(Runtime& runtime, const AppState& state) {
  const std::optional<std::string>& bind = state.config->metrics.bind;
  if (!bind) return {};
  const auto endpoint = parse_socket_address(*bind);
  if (!endpoint) return std::unexpected(failure("metrics.bind: invalid socket address syntax"));
  // Kept by the serving task for as long as it runs.
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(runtime.io());
  if (auto bound = bind_listener(*acceptor, *endpoint); !bound) {
    return std::unexpected(failure(fmt::format("metrics.bind {}: {}", *bind, bound.error().message)));
  }
  boost::system::error_code ignored;
  log::info("zarnic", "metrics and health checks listening on {}",
            socket_address_text(acceptor->local_endpoint(ignored)));
  const std::size_t mqtt_listeners = 1 + broker::extra_listeners(*state.config).size();
  asio::co_spawn(runtime.io(), api::http::serve(*acceptor, api::operations::router(state, mqtt_listeners)),
                 [acceptor, report = report_task_failure("metrics listener")](std::exception_ptr fault) {
                   report(fault);
                 });
  return {};
}

}  // namespace

std::expected<void, StartupError> run(Runtime& runtime, int argc, const char* const* argv) {
  // 1. Command line.
  const cli::Args args = cli::parse_args(argc, argv);

  // 2. Environment file.
  if (args.env_file) {
    if (auto loaded = cli::load_env_file(*args.env_file); !loaded) return std::unexpected(failure(loaded.error()));
  }

  // 3. Logging.
  log::init();

  // 4. Configuration.
  auto config = config::Config::load(args.config_path);
  if (!config) return std::unexpected(config.error());
  auto server_settings = http_settings(config->http);
  if (!server_settings) return std::unexpected(server_settings.error());
  count_requests(*server_settings);
  check_descriptor_budget(config->http, raise_open_file_limit());
  // Every TLS listener uses the same pair: one that does not load stops
  // start-up here, before anything listens.
  std::shared_ptr<mqtt::net::TlsCertificates> certificates;
  if (config::uses_tls(*config)) {
    auto loaded = load_certificates(config->tls);
    if (!loaded) return std::unexpected(loaded.error());
    certificates = std::move(*loaded);
  }
  if (config->http.tls) {
    server_settings->tls_context = [certificates] { return certificates->current(); };
  }

  // 4b. The runtime's threads, sized by the configuration.
  const ThreadCounts threads = thread_counts(*config);
  log_thread_counts(threads, *config);
  try {
    runtime.start(threads.http_threads);
  } catch (const std::system_error& e) {
    return std::unexpected(failure(std::string("cannot start the HTTP threads: ") + e.what()));
  }

  // 5. Database pool and migrations.
  auto pool = db::connect(config->database.path, counted_pool_settings());
  if (!pool) return std::unexpected(failure(pool.error()));

  // 6. Token keys.
  auto jwt = crypto::JwtKeys::from_base64(config->jwt.signing_key);
  if (!jwt) return std::unexpected(failure(jwt.error()));

  // 7. Broker engine context.
  auto broker_context = broker::build_context(runtime.io().get_executor(), config->mqtt);

  // 8. Shared state.
  const std::string http_bind = config->http.bind;
  const bool config_http_tls = config->http.tls;
  if (config_http_tls) {
    asio::co_spawn(runtime.io(),
                   watch_https_certificates(certificates, std::chrono::seconds(config->tls.check_interval_seconds)),
                   report_task_failure("HTTPS certificate watch"));
  }
  std::string mqtt_bind = config->mqtt.bind;
  AppState state = AppState::create(*pool, std::move(*config), std::move(*jwt), std::move(broker_context));

  // 9. Purge task.
  asio::co_spawn(runtime.io(), run_purge_task(state.db), report_task_failure("purge task"));

  // 10. Broker task.
  asio::co_spawn(runtime.io(), broker::run_task(state, std::move(mqtt_bind), threads.mqtt_loops),
                 report_task_failure("broker task"));

  // 11. Route table.
  auto router = api::router(state);

  // 12–14. HTTP address, the listening line, the listener.
  const auto endpoint = parse_socket_address(http_bind);
  if (!endpoint) return std::unexpected(failure("invalid socket address syntax"));
  log::info("zarnic", "HTTP API listening on {}{}", socket_address_text(*endpoint),
            config_http_tls ? " (HTTPS)" : "");
  asio::ip::tcp::acceptor acceptor(runtime.io());
  if (auto bound = bind_listener(acceptor, *endpoint); !bound) return bound;
  if (auto serving = serve_operations(runtime, state); !serving) return serving;

  // 15. Serve; the main thread waits here for as long as the server runs.
  asio::co_spawn(runtime.io(), api::http::serve(acceptor, std::move(router), std::move(*server_settings)),
                 asio::use_future).get();
  return {};
}

}  // namespace zarnic
