#pragma once
// Where quiet connections wait for input outside Asio. A socket registered
// with Asio's reactor keeps about 170 bytes of reactor state, and a pending
// wait on it an operation of about 100 more: most of what an idle connection
// would cost. A parked connection's socket is taken back from Asio and
// watched by an epoll set of the loop's own, itself one descriptor in Asio's
// reactor; input or a hang-up on the socket hands the connection back, which
// gives the socket to Asio again.
//
// One lot per io_context (an Asio service); it is used only on the thread
// that runs that io_context, and holds the connections parked in it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace mqtt::net {

class Connection;

// What a parked connection keeps of its parking: its socket's descriptor and
// its place in the lot.
struct ParkingTicket {
  static constexpr std::uint32_t no_slot = 0xFFFFFFFF;
  int fd = -1;
  std::uint32_t slot = no_slot;

  bool parked() const { return slot != no_slot; }
};

class ParkingLot final : public boost::asio::execution_context::service {
 public:
  static boost::asio::io_context::id id;

  explicit ParkingLot(boost::asio::io_context& context);
  ~ParkingLot() override;

  // The lot of the io_context that runs `executor`.
  static ParkingLot& of(const boost::asio::io_context::executor_type& executor);

  // Holds `connection` and watches `fd`, its socket no longer Asio's, until
  // input arrives; then calls connection->on_parked_input(). The connection's
  // ticket says where it is parked. False, nothing held, when the socket
  // cannot be watched.
  bool park(int fd, const std::shared_ptr<Connection>& connection);

  // Stops watching a parked connection's socket and gives back the lot's
  // reference; the ticket keeps the descriptor for the caller.
  std::shared_ptr<Connection> unpark(Connection& connection);

  std::size_t size() const { return parked_.size(); }

 private:
  void shutdown() override;
  void wait_for_input();
  void on_input();

  int epoll_fd_ = -1;
  boost::asio::posix::stream_descriptor events_;  // the epoll set, in Asio's reactor
  std::vector<std::shared_ptr<Connection>> parked_;
  bool waiting_ = false;
};

}  // namespace mqtt::net
