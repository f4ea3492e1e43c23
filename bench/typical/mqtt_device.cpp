/*
 * Puts a libmosquitto client, whose callbacks run on the library's network thread, behind
 * coroutines that run on an executor. Callbacks copy their arguments and post a change to the
 * shared Events; a coroutine sends its packet and then sleeps in wait_for until its condition on
 * Events holds or the time runs out. Events has no lock, so the coroutines must run on that same
 * executor and it must run one handler at a time. connect comes first, then subscribe, publish and
 * receive, and disconnect last.
 */
#include "mqtt_device.hpp"

#include <mosquitto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace zarnic::typical {

namespace asio = boost::asio;

// What the network thread has reported, kept on the executor's side: the
// callbacks post every change there and wake the waiting coroutine.
struct MqttDevice::Events {
  explicit Events(asio::any_io_executor e) : executor(e), signal(e) {}

  asio::any_io_executor executor;
  // Used as a wake-up call: hand_over cancels it after a change, and it expires by itself at the
  // waiter's deadline.
  asio::steady_timer signal;
  std::optional<int> connack;
  std::map<int, std::vector<int>> subacks;  // by message id: the granted QoS of each filter
  std::set<int> acknowledged;               // message ids of PUBACKs
  std::deque<Message> inbox;
  // Nothing clears this once it is set, so a device object serves a single connection.
  std::optional<int> disconnected;          // the reason; 0 when this side asked

  // Runs `change` on the executor and wakes the waiter. Called from the
  // network thread with libmosquitto's user data, a heap-held shared pointer
  // whose copy keeps the state alive until the change has run.
  static void hand_over(void* data, std::function<void(Events&)> change) {
    auto events = *static_cast<std::shared_ptr<Events>*>(data);
    asio::post(events->executor, [events, change = std::move(change)] {
      change(*events);
      // Cancelling after the change lets the woken coroutine see it. If nobody is waiting the
      // cancel has no effect, and the next wait_for finds the change because it tests before
      // sleeping.
      events->signal.cancel();
    });
  }
};

MqttDevice::MqttDevice(asio::any_io_executor executor, std::string client_id, std::string token,
                       std::chrono::milliseconds timeout)
    : events_(std::make_shared<Events>(std::move(executor))), client_id_(std::move(client_id)), timeout_(timeout) {
  handle_ = mosquitto_new(client_id_.c_str(), true, new std::shared_ptr<Events>(events_));
  // A constructor cannot return an error, so the null handle is left for connect to report.
  if (handle_ == nullptr) return;
  mosquitto_username_pw_set(handle_, client_id_.c_str(), token.c_str());
  mosquitto_int_option(handle_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(handle_, [](mosquitto*, void* data, int rc) {
    Events::hand_over(data, [rc](Events& e) { e.connack = rc; });
  });
  mosquitto_subscribe_callback_set(handle_, [](mosquitto*, void* data, int mid, int count, const int* granted) {
    std::vector<int> qos(granted, granted + count);
    Events::hand_over(data, [mid, qos = std::move(qos)](Events& e) { e.subacks[mid] = qos; });
  });
  mosquitto_publish_callback_set(handle_, [](mosquitto*, void* data, int mid) {
    Events::hand_over(data, [mid](Events& e) { e.acknowledged.insert(mid); });
  });
  mosquitto_message_callback_set(handle_, [](mosquitto*, void* data, const mosquitto_message* m) {
    // The library frees the message once the callback returns, so topic and payload are copied
    // here. The payload is taken by its length, since it may contain zero bytes.
    Message message{m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen))};
    Events::hand_over(data, [message = std::move(message)](Events& e) { e.inbox.push_back(message); });
  });
  mosquitto_disconnect_callback_set(handle_, [](mosquitto*, void* data, int rc) {
    Events::hand_over(data, [rc](Events& e) { e.disconnected = rc; });
  });
}

MqttDevice::~MqttDevice() {
  if (handle_ == nullptr) return;
  if (running_) {
    mosquitto_disconnect(handle_);
    // Without force this joins the network thread, which ends only because the disconnect was
    // requested first. After it no callback can run, so the handle and its user data can be
    // released.
    mosquitto_loop_stop(handle_, false);
  }
  // Fetched before the destroy, which invalidates the handle. Changes still queued on the executor
  // hold their own copies of the shared pointer.
  void* data = mosquitto_userdata(handle_);
  mosquitto_destroy(handle_);
  delete static_cast<std::shared_ptr<Events>*>(data);
}

std::string MqttDevice::describe(std::string_view what) const {
  return "mqtt " + client_id_ + ": " + std::string(what);
}

// Any change wakes the waiter, not just the awaited one: a message arriving during a wait for a
// PUBACK only causes another test and another sleep. The deadline is fixed on entry, so such
// wake-ups do not extend it. Only one coroutine may wait at a time, because setting the timer's
// expiry cancels a wait already pending on it.
asio::awaitable<bool> MqttDevice::wait_for(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    events_->signal.expires_at(deadline);
    // A cancelled wait completes with an error code; as_tuple returns it as a value, where it
    // would otherwise be thrown.
    co_await events_->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

asio::awaitable<std::expected<void, std::string>> MqttDevice::connect(std::uint16_t port) {
  if (handle_ == nullptr) co_return std::unexpected(describe("mosquitto_new failed"));
  int rc = mosquitto_connect_async(handle_, "127.0.0.1", port, 60);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(handle_);
  if (rc != MOSQ_ERR_SUCCESS) co_return std::unexpected(describe(mosquitto_strerror(rc)));
  // Set as soon as the thread runs, before the CONNACK, so the destructor also stops it after a
  // refusal or time-out.
  running_ = true;
  Events& e = *events_;
  if (!co_await wait_for([&] { return e.connack || e.disconnected; })) co_return std::unexpected(describe("no CONNACK"));
  // The CONNACK is looked at before the disconnect, so a broker that refuses and then closes is
  // still reported with its reason.
  if (!e.connack) co_return std::unexpected(describe("connection lost before CONNACK"));
  if (*e.connack != 0) {
    // In MQTT 3.1.1, return code 3 means that the server is unavailable.
    refused_busy_ = *e.connack == 3;
    co_return std::unexpected(describe(std::string("refused: ") + mosquitto_connack_string(*e.connack)));
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> MqttDevice::subscribe(const std::vector<std::string>& filters) {
  std::vector<char*> texts;
  // The library's signature asks for char pointers. They point into the caller's strings, which
  // must outlive the call.
  for (const auto& filter : filters) texts.push_back(const_cast<char*>(filter.c_str()));
  int mid = 0;
  const int rc = mosquitto_subscribe_multiple(handle_, &mid, static_cast<int>(texts.size()), texts.data(), 1, 0, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) co_return std::unexpected(describe(std::string("subscribe: ") + mosquitto_strerror(rc)));
  Events& e = *events_;
  if (!co_await wait_for([&] { return e.subacks.contains(mid) || e.disconnected; })) {
    co_return std::unexpected(describe("no SUBACK"));
  }
  if (!e.subacks.contains(mid)) co_return std::unexpected(describe("connection lost before SUBACK"));
  const std::vector<int> granted = std::move(e.subacks[mid]);
  e.subacks.erase(mid);
  for (std::size_t i = 0; i < filters.size(); ++i) {
    // Anything but QoS 1 counts as refused, including a downgrade to 0 and the failure code 128.
    // For two filters granted {1, 128}, the error names the second.
    if (i >= granted.size() || granted[i] != 1) co_return std::unexpected(describe("subscription refused: " + filters[i]));
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> MqttDevice::publish(const std::string& topic,
                                                                     const std::string& payload) {
  int mid = 0;
  const int rc = mosquitto_publish(handle_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
  if (rc != MOSQ_ERR_SUCCESS) co_return std::unexpected(describe(std::string("publish: ") + mosquitto_strerror(rc)));
  Events& e = *events_;
  if (!co_await wait_for([&] { return e.acknowledged.contains(mid) || e.disconnected; })) {
    co_return std::unexpected(describe("no PUBACK"));
  }
  // erase returns 1 if the PUBACK came and 0 if only the disconnect ended the wait, and it also
  // keeps the set from growing.
  if (!e.acknowledged.erase(mid)) co_return std::unexpected(describe("connection lost before PUBACK"));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<Message, std::string>> MqttDevice::receive() {
  Events& e = *events_;
  if (!co_await wait_for([&] { return !e.inbox.empty() || e.disconnected; })) {
    co_return std::unexpected(describe("no message arrived"));
  }
  // Messages that arrived before the connection was lost are still handed out, oldest first; the
  // loss is reported once the inbox is empty.
  if (e.inbox.empty()) co_return std::unexpected(describe("connection lost while waiting for a message"));
  Message message = std::move(e.inbox.front());
  e.inbox.pop_front();
  co_return message;
}

asio::awaitable<std::expected<void, std::string>> MqttDevice::disconnect() {
  if (!running_) co_return std::expected<void, std::string>{};
  Events& e = *events_;
  // A disconnect recorded before this side has asked for one means that the connection ended
  // early.
  if (e.disconnected) co_return std::unexpected(describe("the broker had closed the connection"));
  mosquitto_disconnect(handle_);
  // On a time-out running_ stays true, which leaves stopping the thread to the destructor.
  if (!co_await wait_for([&] { return e.disconnected.has_value(); })) co_return std::unexpected(describe("DISCONNECT hung"));
  // The network thread leaves its loop once the socket is closed.
  mosquitto_loop_stop(handle_, false);
  running_ = false;
  co_return std::expected<void, std::string>{};
}

}  // namespace zarnic::typical
