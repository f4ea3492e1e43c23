#include "mqtt/engine/session.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace mqtt::engine {

codec::PublishDelivery Outgoing::delivery() const {
  codec::PublishDelivery d;
  d.qos = qos;
  d.retain = retain;
  d.dup = dup;
  d.packet_id = packet_id;
  d.subscription_identifiers = identifiers;
  d.message_expiry_interval = expiry;
  return d;
}

Session::Session(SessionId id, std::string client_id, SessionLimits limits)
    : id_(id), client_id_(std::move(client_id)), limits_(limits) {}

Session::Enqueue Session::enqueue(const MessagePtr& message, codec::QoS qos, bool retain,
                                  std::span<const std::uint32_t> identifiers, Clock::time_point now,
                                  bool continuation) {
  std::shared_ptr<SessionOwner> wake;
  {
    std::lock_guard lock(mutex_);
    if (!attached_ && qos == codec::QoS::at_most_once) return Enqueue::offline;
    if (queue_.size() >= limits_.max_queue) {
      ++dropped_;
      return Enqueue::full;
    }
    queue_.push_back(Queued{message, qos, retain, {identifiers.begin(), identifiers.end()}, now});
    // One wake-up per writer cycle: take() clears the flag.
    if (attached_ && !notify_pending_ && sendable_locked()) {
      notify_pending_ = true;
      wake = owner_.lock();
    }
  }
  if (wake) {
    if (continuation) {
      wake->notify_continuation();
    } else {
      wake->notify();
    }
  }
  return Enqueue::queued;
}

void Session::attach(const std::shared_ptr<SessionOwner>& owner, OutboundLimits limits) {
  std::lock_guard lock(mutex_);
  owner_ = owner;
  owner_id_ = owner->connection_id();
  attached_ = true;
  notify_pending_ = false;
  outbound_ = limits;
  outbound_.window = std::max<std::uint16_t>(outbound_.window, 1);
  for (InFlight& f : in_flight_) f.resend = true;
  pending_will_.reset();
}

bool Session::detach(ConnectionId connection) {
  std::lock_guard lock(mutex_);
  if (!attached_ || owner_id_ != connection) return false;
  attached_ = false;
  owner_.reset();
  owner_id_ = 0;
  offline_since_ = Clock::now();
  return true;
}

std::shared_ptr<SessionOwner> Session::owner() const {
  std::lock_guard lock(mutex_);
  return attached_ ? owner_.lock() : nullptr;
}

bool Session::sendable_locked() const {
  for (const InFlight& f : in_flight_) {
    if (f.resend) return true;
  }
  if (queue_.empty()) return false;
  return queue_.front().qos == codec::QoS::at_most_once || in_flight_.size() < outbound_.window;
}

std::size_t Session::take(std::vector<Outgoing>& out, std::size_t max_items, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  notify_pending_ = false;
  if (!attached_) return 0;
  std::size_t taken = 0;
  for (InFlight& f : in_flight_) {
    if (taken == max_items) return taken;
    if (!f.resend) continue;
    f.resend = false;
    f.sent_at = now;
    Outgoing& o = out.emplace_back();
    o.packet_id = f.packet_id;
    if (f.released) {
      o.kind = Outgoing::Kind::pubrel;
    } else {
      o.qos = f.qos;
      o.retain = f.retain;
      o.dup = true;  // [MQTT-3.3.1-1]
      o.message = f.message;
      o.identifiers = f.identifiers;
      o.expiry = remaining_expiry(*f.message, now);
    }
    ++taken;
  }
  while (taken < max_items && !queue_.empty()) {
    Queued& q = queue_.front();
    std::optional<std::uint32_t> expiry = remaining_expiry(*q.message, now);
    if ((expiry && *expiry == 0) || now - q.queued_at > limits_.queue_expiry) {
      queue_.pop_front();
      continue;
    }
    const bool acknowledged = q.qos != codec::QoS::at_most_once;
    if (acknowledged && in_flight_.size() >= outbound_.window) break;
    Outgoing o;
    o.qos = q.qos;
    o.retain = q.retain;
    o.expiry = expiry;
    o.message = std::move(q.message);
    o.identifiers = std::move(q.identifiers);
    queue_.pop_front();
    if (acknowledged) o.packet_id = next_packet_id_locked();
    if (outbound_.max_packet_size != codec::no_packet_size_limit) {
      auto size = codec::encoded_publish_size(o.message->publish, o.delivery(), outbound_.version);
      if (!size || *size > outbound_.max_packet_size) continue;
    }
    if (acknowledged) {
      in_flight_.push_back(InFlight{o.message, o.qos, o.retain, o.identifiers, o.packet_id, false, false, now});
    }
    out.push_back(std::move(o));
    ++taken;
  }
  return taken;
}

std::uint16_t Session::next_packet_id_locked() {
  // The window keeps fewer than 65535 deliveries in flight, so one is free.
  for (;;) {
    last_packet_id_ = last_packet_id_ == 65535 ? 1 : static_cast<std::uint16_t>(last_packet_id_ + 1);
    if (find_locked(last_packet_id_) == nullptr) return last_packet_id_;
  }
}

Session::InFlight* Session::find_locked(std::uint16_t packet_id) {
  for (InFlight& f : in_flight_) {
    if (f.packet_id == packet_id) return &f;
  }
  return nullptr;
}

void Session::erase_locked(std::uint16_t packet_id) {
  auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                         [packet_id](const InFlight& f) { return f.packet_id == packet_id; });
  if (it != in_flight_.end()) in_flight_.erase(it);
}

bool Session::on_puback(std::uint16_t packet_id) {
  std::lock_guard lock(mutex_);
  InFlight* f = find_locked(packet_id);
  if (f == nullptr || f->qos != codec::QoS::at_least_once) return false;
  erase_locked(packet_id);
  return true;
}

Session::Pubrec Session::on_pubrec(std::uint16_t packet_id, codec::ReasonCode code) {
  std::lock_guard lock(mutex_);
  InFlight* f = find_locked(packet_id);
  if (f == nullptr || f->qos != codec::QoS::exactly_once) return Pubrec::unknown;
  if (codec::is_failure(code)) {
    // A failure code ends the exchange: no PUBREL follows.
    erase_locked(packet_id);
    return Pubrec::ended;
  }
  f->released = true;
  f->message.reset();  // only the packet identifier is needed from here on
  f->identifiers.clear();
  return Pubrec::send_pubrel;
}

bool Session::on_pubcomp(std::uint16_t packet_id) {
  std::lock_guard lock(mutex_);
  InFlight* f = find_locked(packet_id);
  if (f == nullptr || !f->released) return false;
  erase_locked(packet_id);
  return true;
}

Session::Retry Session::retry_stale(Clock::time_point now, Clock::duration interval) {
  std::lock_guard lock(mutex_);
  Retry retry;
  for (InFlight& f : in_flight_) {
    if (f.resend) continue;
    if (now - f.sent_at >= interval) {
      f.resend = true;
      ++retry.marked;
    } else {
      retry.next_due = std::min(retry.next_due, f.sent_at + interval);
    }
  }
  return retry;
}

void Session::clear() {
  std::lock_guard lock(mutex_);
  queue_.clear();
  in_flight_.clear();
  inbound_qos2_.clear();
}

std::size_t Session::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t Session::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_.size();
}

std::uint64_t Session::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void Session::store_inbound_qos2(std::vector<std::uint16_t> ids) {
  std::lock_guard lock(mutex_);
  inbound_qos2_ = std::move(ids);
}

std::vector<std::uint16_t> Session::take_inbound_qos2() {
  std::lock_guard lock(mutex_);
  return std::exchange(inbound_qos2_, {});
}

void Session::set_expiry(std::chrono::seconds expiry) {
  std::lock_guard lock(mutex_);
  expiry_ = expiry;
}

std::chrono::seconds Session::expiry() const {
  std::lock_guard lock(mutex_);
  return expiry_;
}

Clock::time_point Session::offline_since() const {
  std::lock_guard lock(mutex_);
  return offline_since_;
}

void Session::set_pending_will(PendingWill will) {
  std::lock_guard lock(mutex_);
  pending_will_ = std::make_unique<PendingWill>(std::move(will));
}

std::optional<PendingWill> Session::take_pending_will(std::optional<Clock::time_point> now) {
  std::lock_guard lock(mutex_);
  if (!pending_will_) return std::nullopt;
  if (now && pending_will_->due > *now) return std::nullopt;
  std::unique_ptr<PendingWill> will = std::move(pending_will_);
  return std::move(*will);
}

}  // namespace mqtt::engine
