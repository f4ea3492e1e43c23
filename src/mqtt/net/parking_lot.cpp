#include "mqtt/net/parking_lot.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "mqtt/net/connection.hpp"

namespace mqtt::net {

namespace asio = boost::asio;

boost::asio::io_context::id ParkingLot::id;

namespace {

int open_epoll() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  return fd;
}

}  // namespace

ParkingLot::ParkingLot(asio::io_context& context)
    : asio::execution_context::service(context), epoll_fd_(open_epoll()), events_(context, epoll_fd_) {}

ParkingLot::~ParkingLot() = default;  // events_ closes the epoll set

ParkingLot& ParkingLot::of(const asio::io_context::executor_type& executor) {
  return asio::use_service<ParkingLot>(executor.context());
}

bool ParkingLot::park(int fd, const std::shared_ptr<Connection>& connection) {
  ParkingTicket& ticket = connection->parking_ticket();
  // Level-triggered: input that came before the socket was added is
  // reported at once.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.ptr = connection.get();
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
  ticket.fd = fd;
  ticket.slot = static_cast<std::uint32_t>(parked_.size());
  parked_.push_back(connection);
  wait_for_input();
  return true;
}

std::shared_ptr<Connection> ParkingLot::unpark(Connection& connection) {
  ParkingTicket& ticket = connection.parking_ticket();
  if (!ticket.parked()) return nullptr;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, ticket.fd, nullptr);
  const std::uint32_t slot = std::exchange(ticket.slot, ParkingTicket::no_slot);
  std::shared_ptr<Connection> held = std::move(parked_[slot]);
  // The last one takes the freed place.
  if (slot + 1 != parked_.size()) {
    parked_[slot] = std::move(parked_.back());
    parked_[slot]->parking_ticket().slot = slot;
  }
  parked_.pop_back();
  // An empty lot leaves no wait behind: its io_context can run out of work.
  if (parked_.empty() && waiting_) {
    boost::system::error_code ignored;
    events_.cancel(ignored);
  }
  return held;
}

void ParkingLot::wait_for_input() {
  if (waiting_ || parked_.empty()) return;
  waiting_ = true;
  events_.async_wait(asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
    waiting_ = false;
    if (ec) {
      // Cancelled as the lot emptied: someone may have parked since.
      wait_for_input();
      return;
    }
    on_input();
  });
}

void ParkingLot::on_input() {
  // Asio watches the epoll set edge-triggered: every event ready now is
  // taken before waiting again, or the set would not be reported again.
  std::array<epoll_event, 128> events{};
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      auto* connection = static_cast<Connection*>(events[static_cast<std::size_t>(i)].data.ptr);
      // Unparking takes the socket out of the set: no later event names it.
      connection->on_parked_input();
    }
    if (n < static_cast<int>(events.size())) break;
  }
  wait_for_input();
}

void ParkingLot::shutdown() {
  // The io_context is going away: the connections parked here end with it.
  boost::system::error_code ignored;
  events_.cancel(ignored);
  std::vector<std::shared_ptr<Connection>> parked = std::move(parked_);
  parked_.clear();
  for (const std::shared_ptr<Connection>& connection : parked) connection->parking_ticket().slot = ParkingTicket::no_slot;
  parked.clear();
}

}  // namespace mqtt::net
