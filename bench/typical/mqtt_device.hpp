#pragma once
// A device's MQTT connection for the typical-path driver: a libmosquitto
// client with its own network thread whose events are handed to an Asio
// executor, where coroutines await them one at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct mosquitto;

namespace zarnic::typical {

struct Message {
  std::string topic;
  std::string payload;
};

class MqttDevice {
 public:
  // A client with the device id as client id and user name and the token as
  // password; events are delivered on `executor`, which must run the
  // coroutines that call this device (one at a time).
  MqttDevice(boost::asio::any_io_executor executor, std::string client_id, std::string token,
             std::chrono::milliseconds timeout);
  // Stops the network thread, disconnecting first when still connected.
  ~MqttDevice();
  MqttDevice(const MqttDevice&) = delete;
  MqttDevice& operator=(const MqttDevice&) = delete;

  // Connects to 127.0.0.1:port (MQTT 3.1.1, clean session); succeeds on an
  // accepting CONNACK, fails on a refusal, a lost connection or the time-out.
  // Call once per device.
  boost::asio::awaitable<std::expected<void, std::string>> connect(std::uint16_t port);

  // Whether connect failed because the broker sheds load ("server
  // unavailable"), which a device answers by trying again later.
  bool refused_busy() const { return refused_busy_; }

  // One SUBSCRIBE for all filters at QoS 1; fails unless every filter is
  // granted QoS 1.
  boost::asio::awaitable<std::expected<void, std::string>> subscribe(const std::vector<std::string>& filters);

  // Publishes at QoS 1 and waits for the PUBACK.
  boost::asio::awaitable<std::expected<void, std::string>> publish(const std::string& topic, const std::string& payload);

  // The next message received, in arrival order.
  boost::asio::awaitable<std::expected<Message, std::string>> receive();

  // Sends DISCONNECT and waits for the network thread to close the socket.
  boost::asio::awaitable<std::expected<void, std::string>> disconnect();

 private:
  struct Events;

  boost::asio::awaitable<bool> wait_for(const std::function<bool()>& ready);
  std::string describe(std::string_view what) const;

  std::shared_ptr<Events> events_;
  mosquitto* handle_ = nullptr;
  std::string client_id_;
  std::chrono::milliseconds timeout_;
  bool running_ = false;  // the network thread is started
  bool refused_busy_ = false;
};

}  // namespace zarnic::typical
