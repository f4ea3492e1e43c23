#include "mqtt/net/address_counts.hpp"

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "mqtt/engine/small_mutex.hpp"

namespace mqtt::net {

namespace {

// Enough that the loops giving back counts and the accept strand taking them
// seldom meet on one lock.
constexpr std::size_t shard_count = 16;

struct KeyHash {
  std::size_t operator()(const AddressKey& key) const noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, key.bytes.data(), 8);
    std::memcpy(&low, key.bytes.data() + 8, 8);
    // The low half carries an IPv4 address and the host part of an IPv6
    // one; the multiply spreads it over the bits the shard and bucket take.
    std::uint64_t h = (low ^ (high * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

}  // namespace

struct alignas(64) AddressCounts::Shard {
  mutable engine::SmallMutex mutex;
  std::unordered_map<AddressKey, Counts, KeyHash> counts;
};

AddressKey address_key(const boost::asio::ip::address& address) {
  AddressKey key;
  if (address.is_v4()) {
    const auto mapped = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4());
    key.bytes = mapped.to_bytes();
  } else {
    key.bytes = address.to_v6().to_bytes();
  }
  return key;
}

AddressCounts::AddressCounts(Limits limits) : limits_(limits), shards_(std::make_unique<Shard[]>(shard_count)) {}

AddressCounts::~AddressCounts() = default;

AddressCounts::Shard& AddressCounts::shard_for(const AddressKey& address) const {
  return shards_[(KeyHash{}(address) >> 7) % shard_count];
}

AddressCounts::Admission AddressCounts::admit(const AddressKey& address) {
  Shard& shard = shard_for(address);
  std::lock_guard lock(shard.mutex);
  auto [it, inserted] = shard.counts.try_emplace(address);
  Counts& counts = it->second;
  if (limits_.connections != 0 && counts.connections >= limits_.connections) return Admission::too_many_connections;
  if (limits_.handshaking != 0 && counts.handshaking >= limits_.handshaking) return Admission::too_many_handshaking;
  ++counts.connections;
  ++counts.handshaking;
  return Admission::admitted;
}

void AddressCounts::end_handshake(const AddressKey& address) {
  Shard& shard = shard_for(address);
  std::lock_guard lock(shard.mutex);
  auto it = shard.counts.find(address);
  if (it != shard.counts.end() && it->second.handshaking > 0) --it->second.handshaking;
}

void AddressCounts::leave(const AddressKey& address, bool handshaking) {
  Shard& shard = shard_for(address);
  std::lock_guard lock(shard.mutex);
  auto it = shard.counts.find(address);
  if (it == shard.counts.end()) return;
  Counts& counts = it->second;
  if (handshaking && counts.handshaking > 0) --counts.handshaking;
  if (counts.connections > 0) --counts.connections;
  if (counts.connections == 0) shard.counts.erase(it);
}

AddressCounts::Counts AddressCounts::counts(const AddressKey& address) const {
  Shard& shard = shard_for(address);
  std::lock_guard lock(shard.mutex);
  auto it = shard.counts.find(address);
  return it == shard.counts.end() ? Counts{} : it->second;
}

std::size_t AddressCounts::addresses() const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < shard_count; ++i) {
    std::lock_guard lock(shards_[i].mutex);
    total += shards_[i].counts.size();
  }
  return total;
}

}  // namespace mqtt::net
