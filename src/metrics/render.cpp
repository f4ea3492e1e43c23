#include "metrics/render.hpp"

#include <array>

#include "metrics/exposition.hpp"

namespace zarnic::metrics {

namespace {

constexpr std::array<std::string_view, mqtt::connect_result_count> connect_result_names{
    "accepted", "bad_credentials", "not_authorized", "overloaded", "refused_other"};
constexpr std::array<std::string_view, mqtt::drop_reason_count> drop_reason_names{"queue_full", "expired",
                                                                                  "not_authorized", "too_large", "other"};
constexpr std::array<std::string_view, 3> qos_names{"0", "1", "2"};

// One sample per label value: `values[i]` under the label `label` = `names[i]`.
template <class Values, std::size_t N>
void by_label(Exposition& out, std::string_view label, const std::array<std::string_view, N>& names,
              const Values& values) {
  for (std::size_t i = 0; i < N; ++i) {
    out.sample({{label, names[i]}}, static_cast<double>(values[i]));
  }
}

template <std::size_t N>
std::array<std::uint64_t, N> load_all(const std::array<std::atomic<std::uint64_t>, N>& counters) {
  std::array<std::uint64_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = counters[i].load(std::memory_order_relaxed);
  return out;
}

void broker_families(Exposition& out, const BrokerFigures& broker) {
  const mqtt::StatsSnapshot& s = broker.stats;
  out.family("zarnic_mqtt_connections", Type::gauge, "Open MQTT connections, handshaking ones included, by listener.");
  for (const auto& [listener, count] : s.connections) out.sample({{"listener", listener}}, static_cast<double>(count));
  out.family("zarnic_mqtt_connects_total", Type::counter, "MQTT CONNECT packets answered, by outcome.");
  by_label(out, "result", connect_result_names, s.connects);
  out.family("zarnic_mqtt_messages_received_total", Type::counter, "PUBLISH packets received from clients, by QoS.");
  by_label(out, "qos", qos_names, s.received_by_qos);
  out.family("zarnic_mqtt_messages_sent_total", Type::counter, "PUBLISH packets sent to clients, by QoS.");
  by_label(out, "qos", qos_names, s.sent_by_qos);
  out.family("zarnic_mqtt_messages_dropped_total", Type::counter,
             "Messages not taken in or not delivered, by reason.");
  by_label(out, "reason", drop_reason_names, s.dropped);
  out.family("zarnic_mqtt_bytes_received_total", Type::counter, "MQTT bytes received from clients.");
  out.sample({}, static_cast<double>(s.bytes_received));
  out.family("zarnic_mqtt_bytes_sent_total", Type::counter, "MQTT bytes sent to clients.");
  out.sample({}, static_cast<double>(s.bytes_sent));
  out.family("zarnic_mqtt_sessions", Type::gauge, "MQTT sessions held, by whether a connection is attached.");
  out.sample({{"state", "online"}}, static_cast<double>(broker.sessions_online));
  out.sample({{"state", "offline"}}, static_cast<double>(broker.sessions_offline));
  out.family("zarnic_mqtt_subscriptions", Type::gauge, "MQTT subscriptions held over all sessions.");
  out.sample({}, static_cast<double>(broker.subscriptions));
  out.family("zarnic_mqtt_retained_messages", Type::gauge, "Retained MQTT messages stored.");
  out.sample({}, static_cast<double>(broker.retained_messages));
}

void app_families(Exposition& out, const AppMetrics& app) {
  out.family("zarnic_kicks_total", Type::counter, "Forced disconnects of a user's MQTT devices (administrative kicks, ended relationships).");
  out.sample({}, static_cast<double>(app.kicks.load(std::memory_order_relaxed)));
  out.family("zarnic_system_notices_total", Type::counter, "Notices the server published to users, by outcome.");
  by_label(out, "result", notice_result_names, load_all(app.system_notices));

  out.family("zarnic_http_requests_total", Type::counter, "HTTP API requests answered, by route pattern and status.");
  for (const HttpMetrics::Requests& row : app.http.requests()) {
    const std::string status = std::to_string(row.status);
    out.sample({{"route", row.route}, {"status", status}}, static_cast<double>(row.count));
  }
  out.family("zarnic_http_request_duration_seconds", Type::histogram,
             "Time from a request's head to its answer being written, by route pattern.");
  for (const HttpMetrics::Durations& row : app.http.durations()) out.histogram({{"route", row.route}}, row.figures);

  out.family("zarnic_logins_total", Type::counter, "Login verifications, by outcome.");
  by_label(out, "result", login_result_names, load_all(app.logins));
  out.family("zarnic_registrations_total", Type::counter, "Device registrations, by outcome.");
  by_label(out, "result", registration_result_names, load_all(app.registrations));

  out.family("zarnic_db_pool_wait_seconds", Type::histogram,
             "Time database statements waited for a pooled connection.");
  out.histogram({}, app.db_pool_wait.figures());
  out.family("zarnic_db_errors_total", Type::counter, "Database statements that failed in the database or the pool.");
  out.sample({}, static_cast<double>(app.db_errors.load(std::memory_order_relaxed)));
}

void process_families(Exposition& out, const ProcessFigures& process) {
  out.family("process_resident_memory_bytes", Type::gauge, "Resident memory size in bytes.");
  out.sample({}, process.resident_memory_bytes);
  out.family("process_cpu_seconds_total", Type::counter, "Total user and system CPU time spent in seconds.");
  out.sample({}, process.cpu_seconds);
  out.family("process_open_fds", Type::gauge, "Number of open file descriptors.");
  out.sample({}, process.open_fds);
  out.family("process_max_fds", Type::gauge, "Maximum number of open file descriptors.");
  out.sample({}, process.max_fds);
  out.family("process_start_time_seconds", Type::gauge, "Start time of the process since unix epoch in seconds.");
  out.sample({}, process.start_time_seconds);
}

}  // namespace

std::string render(std::string_view version, const BrokerFigures& broker, const AppMetrics& app,
                   const ProcessFigures& process) {
  Exposition out;
  out.family("zarnic_build_info", Type::gauge, "The running build; always 1.");
  out.sample({{"version", version}}, 1);
  broker_families(out, broker);
  app_families(out, app);
  process_families(out, process);
  return out.text();
}

}  // namespace zarnic::metrics
