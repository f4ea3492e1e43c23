#pragma once
// Connections per remote address, and of those the ones still in their
// handshake, so that one source cannot take a listener's whole connection or
// handshake table. Counted on the accept path and given back from the
// connections' loops: the table is split into shards locked apart, and an
// address leaves its shard when its last connection ends, so the table holds
// only addresses with a connection open.

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace mqtt::net {

// A remote address as counted: the sixteen bytes of its IPv6 form, an IPv4
// address (also one arriving IPv4-mapped on a dual-stack listener) as
// ::ffff:a.b.c.d, so both forms of it count as one.
struct AddressKey {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const AddressKey&) const = default;
};

// The key of `address`; never fails.
AddressKey address_key(const boost::asio::ip::address& address);

class AddressCounts {
 public:
  // Caps per address; 0 means no cap.
  struct Limits {
    std::size_t connections = 0;
    std::size_t handshaking = 0;
  };
  enum class Admission { admitted, too_many_connections, too_many_handshaking };
  struct Counts {
    std::uint32_t connections = 0;
    std::uint32_t handshaking = 0;
  };

  explicit AddressCounts(Limits limits);
  ~AddressCounts();
  AddressCounts(const AddressCounts&) = delete;
  AddressCounts& operator=(const AddressCounts&) = delete;

  // False when neither count has a cap: then nothing need be counted, and
  // callers skip the table altogether.
  bool enabled() const { return limits_.connections != 0 || limits_.handshaking != 0; }

  // Counts a new connection from `address` as open and in its handshake,
  // unless that would take either count over its cap; then counts nothing
  // and says which cap. The connections cap is looked at first. Thread-safe.
  Admission admit(const AddressKey& address);
  // An admitted connection from `address` has finished its handshake.
  // Thread-safe.
  void end_handshake(const AddressKey& address);
  // An admitted connection from `address` has ended, `handshaking` when it
  // had not finished its handshake. Thread-safe.
  void leave(const AddressKey& address, bool handshaking);

  // The counts of `address` (zero when it has no entry). Thread-safe.
  Counts counts(const AddressKey& address) const;
  // Addresses with an entry; a snapshot while other threads count.
  std::size_t addresses() const;

 private:
  struct Shard;
  Shard& shard_for(const AddressKey& address) const;

  const Limits limits_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace mqtt::net
