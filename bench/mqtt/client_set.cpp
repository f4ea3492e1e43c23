#include "client_set.hpp"

#include <mosquitto.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

namespace zarnic::mqtt_load {
namespace {

// The epoll tag of the wake-up descriptor; client tags are their indexes.
constexpr std::uint64_t wake_tag = ~std::uint64_t{0};

std::string library_error(std::string_view what, int rc) {
  std::string text(what);
  text += ": ";
  text += rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
  return text;
}

}  // namespace

ClientSet::ClientSet(ClientEvents& events, int protocol, int keepalive_s, std::string ca_file)
    : events_(events),
      protocol_(protocol),
      keepalive_s_(keepalive_s),
      ca_file_(std::move(ca_file)),
      epoll_fd_(epoll_create1(EPOLL_CLOEXEC)),
      wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (epoll_fd_ >= 0 && wake_fd_ >= 0) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = wake_tag;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event);
  }
}

ClientSet::~ClientSet() {
  for (auto& client : clients_) mosquitto_destroy(client.handle);
  if (wake_fd_ >= 0) close(wake_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

std::expected<void, std::string> ClientSet::add(std::size_t count, std::string_view id_prefix,
                                                std::span<const Credential> credentials) {
  if (epoll_fd_ < 0 || wake_fd_ < 0) return std::unexpected(std::string("epoll or eventfd: ") + std::strerror(errno));
  if (!credentials.empty() && credentials.size() != count) {
    return std::unexpected("add: " + std::to_string(count) + " clients but " + std::to_string(credentials.size()) +
                           " credentials");
  }
  for (std::size_t n = 0; n < count; ++n) {
    const std::size_t index = clients_.size();
    Slot& slot = slots_.emplace_back(Slot{this, index});
    const std::string id =
        credentials.empty() ? std::string(id_prefix) + std::to_string(index) : credentials[n].client_id;
    mosquitto* handle = mosquitto_new(id.c_str(), true, &slot);
    if (handle == nullptr) {
      slots_.pop_back();
      return std::unexpected("mosquitto_new: " + std::string(std::strerror(errno)));
    }
    clients_.push_back(Client{handle});
    if (!credentials.empty()) {
      const int rc = mosquitto_username_pw_set(handle, id.c_str(), credentials[n].password.c_str());
      if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(library_error("username_pw_set", rc));
    }
    mosquitto_int_option(handle, MOSQ_OPT_PROTOCOL_VERSION, protocol_);
    mosquitto_int_option(handle, MOSQ_OPT_TCP_NODELAY, 1);
    if (!ca_file_.empty()) {
      const int rc = mosquitto_tls_set(handle, ca_file_.c_str(), nullptr, nullptr, nullptr, nullptr);
      if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(library_error("tls_set", rc));
    }
    mosquitto_connect_callback_set(handle, &ClientSet::connect_callback);
    mosquitto_subscribe_callback_set(handle, &ClientSet::subscribe_callback);
    mosquitto_message_callback_set(handle, &ClientSet::message_callback);
    mosquitto_publish_callback_set(handle, &ClientSet::publish_callback);
    mosquitto_disconnect_callback_set(handle, &ClientSet::disconnect_callback);
  }
  return {};
}

std::expected<void, std::string> ClientSet::connect(std::size_t index, std::uint16_t port) {
  Client& client = clients_[index];
  const int rc = mosquitto_connect_async(client.handle, "127.0.0.1", port, keepalive_s_);
  if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(library_error("connect", rc));
  client.fd = mosquitto_socket(client.handle);
  client.watching_write = mosquitto_want_write(client.handle);
  epoll_event event{};
  event.events = EPOLLIN | (client.watching_write ? EPOLLOUT : 0u);
  event.data.u64 = index;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, client.fd, &event) != 0) {
    return std::unexpected(std::string("epoll_ctl: ") + std::strerror(errno));
  }
  return {};
}

std::expected<void, std::string> ClientSet::subscribe(std::size_t index, const std::string& filter, int qos) {
  const int rc = mosquitto_subscribe(clients_[index].handle, nullptr, filter.c_str(), qos);
  if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(library_error("subscribe", rc));
  watch(index);
  return {};
}

std::expected<void, std::string> ClientSet::publish(std::size_t index, const std::string& topic,
                                                    std::span<const std::byte> payload, int qos) {
  const int rc = mosquitto_publish(clients_[index].handle, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, false);
  if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(library_error("publish", rc));
  watch(index);
  return {};
}

std::expected<void, std::string> ClientSet::poll(std::chrono::nanoseconds timeout) {
  std::array<epoll_event, 256> ready{};
  const auto ns = std::max<std::int64_t>(timeout.count(), 0);
  const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  const int count = epoll_pwait2(epoll_fd_, ready.data(), static_cast<int>(ready.size()), &wait, nullptr);
  if (count < 0) {
    if (errno == EINTR) return {};
    return std::unexpected(std::string("epoll_wait: ") + std::strerror(errno));
  }
  for (int i = 0; i < count; ++i) {
    if (ready[i].data.u64 == wake_tag) {
      std::uint64_t ignored = 0;
      [[maybe_unused]] const auto got = read(wake_fd_, &ignored, sizeof ignored);
      continue;
    }
    service(static_cast<std::size_t>(ready[i].data.u64), ready[i].events);
  }
  return {};
}

void ClientSet::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = write(wake_fd_, &one, sizeof one);
}

void ClientSet::keep_alive() {
  for (std::size_t index = 0; index < clients_.size(); ++index) {
    if (clients_[index].fd < 0) continue;
    mosquitto_loop_misc(clients_[index].handle);
    watch(index);
  }
}

void ClientSet::disconnect_all() {
  for (std::size_t index = 0; index < clients_.size(); ++index) {
    if (clients_[index].fd < 0) continue;
    mosquitto_disconnect(clients_[index].handle);
    if (clients_[index].fd >= 0) watch(index);
  }
}

void ClientSet::disconnect(std::size_t index) {
  if (clients_[index].fd < 0) return;
  mosquitto_disconnect(clients_[index].handle);
  watch(index);
}

void ClientSet::service(std::size_t index, std::uint32_t ready) {
  Client& client = clients_[index];
  if (client.fd < 0) return;
  if (ready & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
    // The library reads one packet per call; keep going until the socket is
    // drained, which it reports through errno, or a bounded number of
    // packets so that one busy connection cannot starve the others. Over
    // TLS, until drained: bytes OpenSSL has decrypted ahead would not show
    // on the socket again.
    const int most_packets = ca_file_.empty() ? 64 : std::numeric_limits<int>::max();
    for (int packets = 0; packets < most_packets && client.fd >= 0; ++packets) {
      errno = 0;
      if (mosquitto_loop_read(client.handle, 1) != MOSQ_ERR_SUCCESS) break;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    }
  }
  // Reading may have queued acknowledgements; send them now rather than
  // after another round through epoll.
  if (client.fd >= 0 && ((ready & EPOLLOUT) || mosquitto_want_write(client.handle))) {
    mosquitto_loop_write(client.handle, 1);
  }
  if (client.fd >= 0) watch(index);
}

void ClientSet::watch(std::size_t index) {
  Client& client = clients_[index];
  if (client.fd < 0) return;
  const bool want = mosquitto_want_write(client.handle);
  if (want == client.watching_write) return;
  epoll_event event{};
  event.events = EPOLLIN | (want ? EPOLLOUT : 0u);
  event.data.u64 = index;
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, client.fd, &event);
  client.watching_write = want;
}

void ClientSet::connect_callback(mosquitto*, void* slot, int reason) {
  auto* s = static_cast<Slot*>(slot);
  s->set->events_.on_connect(s->index, reason);
}

void ClientSet::subscribe_callback(mosquitto*, void* slot, int, int count, const int* granted) {
  auto* s = static_cast<Slot*>(slot);
  s->set->events_.on_subscribe(s->index, count > 0 ? granted[0] : 0x80);
}

void ClientSet::message_callback(mosquitto*, void* slot, const mosquitto_message* message) {
  auto* s = static_cast<Slot*>(slot);
  s->set->events_.on_message(s->index, *message);
}

void ClientSet::publish_callback(mosquitto*, void* slot, int mid) {
  auto* s = static_cast<Slot*>(slot);
  s->set->events_.on_publish(s->index, mid);
}

void ClientSet::disconnect_callback(mosquitto*, void* slot, int reason) {
  auto* s = static_cast<Slot*>(slot);
  // The library has closed the socket, which also took it out of epoll.
  s->set->clients_[s->index].fd = -1;
  s->set->events_.on_disconnect(s->index, reason);
}

}  // namespace zarnic::mqtt_load
