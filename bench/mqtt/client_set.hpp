#pragma once
// Many libmosquitto clients driven from one thread through epoll. Each
// client's socket is watched for reading all the time and for writing only
// while the library holds unsent bytes; on readiness the library's own read
// and write steps run, and its callbacks are handed on to ClientEvents.
// One thread at a time owns a set and everything in it; only wake() may be
// called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "credentials.hpp"

struct mosquitto;
struct mosquitto_message;

namespace zarnic::mqtt_load {

// What the clients of a set report, always from inside a ClientSet call on
// the owning thread. `client` is the index given by ClientSet::add.
class ClientEvents {
 public:
  virtual ~ClientEvents() = default;
  // CONNACK arrived; reason 0 means accepted.
  virtual void on_connect(std::size_t client, int reason) = 0;
  // SUBACK arrived with the QoS the broker granted (0x80 and up: refused).
  virtual void on_subscribe(std::size_t, int /*granted_qos*/) {}
  virtual void on_message(std::size_t, const mosquitto_message&) {}
  // A QoS 1 publish was acknowledged (a QoS 0 one was written).
  virtual void on_publish(std::size_t, int /*mid*/) {}
  // The connection ended; reason 0 when this side asked for it.
  virtual void on_disconnect(std::size_t client, int reason) = 0;
};

class ClientSet {
 public:
  // Clients speak `protocol` (4 for 3.1.1, 5 for 5.0) with the given
  // keep-alive, with Nagle's algorithm off and a clean session; over TLS,
  // verifying the broker against the CAs of `ca_file`, when it is not empty.
  ClientSet(ClientEvents& events, int protocol, int keepalive_s, std::string ca_file = {});
  // Frees every client; open connections close without DISCONNECT.
  ~ClientSet();
  ClientSet(const ClientSet&) = delete;
  ClientSet& operator=(const ClientSet&) = delete;

  // Creates `count` more clients, with client ids `<id_prefix><index>`, or
  // with the client ids and passwords of `credentials` (one per client, the
  // client id doubling as user name) when it is not empty.
  std::expected<void, std::string> add(std::size_t count, std::string_view id_prefix,
                                       std::span<const Credential> credentials = {});
  std::size_t size() const { return clients_.size(); }

  // Opens the TCP connection to 127.0.0.1:port (and starts TLS) and queues CONNECT; the
  // CONNACK comes through ClientEvents::on_connect.
  std::expected<void, std::string> connect(std::size_t client, std::uint16_t port);

  // Queues SUBSCRIBE for one filter; the SUBACK comes through on_subscribe.
  std::expected<void, std::string> subscribe(std::size_t client, const std::string& filter, int qos);

  // Hands one message to the library, which writes it at once when the socket
  // takes it and otherwise when the socket becomes writable.
  std::expected<void, std::string> publish(std::size_t client, const std::string& topic,
                                           std::span<const std::byte> payload, int qos);

  // Waits up to `timeout` for socket readiness or wake() and runs the library
  // on every ready client; callbacks fire from here. Fails only if epoll does.
  std::expected<void, std::string> poll(std::chrono::nanoseconds timeout);

  // Ends the current or next poll early. Safe from any thread.
  void wake();

  // Lets every connected client send PINGREQ when its keep-alive is due.
  void keep_alive();

  // Sends DISCONNECT on every connected client.
  void disconnect_all();

  // Sends DISCONNECT on one client; on_disconnect follows once it is written.
  void disconnect(std::size_t client);

 private:
  struct Slot {
    ClientSet* set = nullptr;
    std::size_t index = 0;
  };
  struct Client {
    mosquitto* handle = nullptr;
    int fd = -1;
    bool watching_write = false;
  };

  static void connect_callback(mosquitto*, void* slot, int reason);
  static void subscribe_callback(mosquitto*, void* slot, int mid, int count, const int* granted);
  static void message_callback(mosquitto*, void* slot, const mosquitto_message* message);
  static void publish_callback(mosquitto*, void* slot, int mid);
  static void disconnect_callback(mosquitto*, void* slot, int reason);

  void service(std::size_t client, std::uint32_t ready);
  void watch(std::size_t client);

  ClientEvents& events_;
  int protocol_;
  int keepalive_s_;
  std::string ca_file_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::deque<Slot> slots_;  // stable addresses handed to the library
  std::vector<Client> clients_;
};

}  // namespace zarnic::mqtt_load
