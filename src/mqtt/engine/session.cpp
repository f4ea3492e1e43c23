/*
 * Moves each delivery from a bounded queue to an in-flight list and drops it there once the client
 * acknowledges it. enqueue() charges a message to the session's byte count and the shared budget,
 * then wakes the attached connection; take() turns queue entries into packets, and the
 * acknowledgement handlers free the window slots. attach() and retry_stale() only mark in-flight
 * entries for resending, and a later take() sends them. The queue, in-flight list, stored
 * identifiers and delayed will share one lazily made backlog. Helpers ending in _locked expect the
 * caller to hold the mutex.
 */
#include "mqtt/engine/session.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "mqtt/engine/stats.hpp"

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

namespace {

// Sizes and intervals past what a four-byte field holds mean "no limit" all
// the same.
std::uint32_t clamp_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Limits above 4294967295 are cut to that value. A max_queue of 0 leaves no room at all, whereas a
// max_queue_bytes of 0 lifts the byte limit.
Session::Session(SessionId id, std::string client_id, SessionLimits limits)
    : id_(id),
      client_id_(std::move(client_id)),
      max_queue_(clamp_u32(limits.max_queue)),
      max_queue_bytes_(clamp_u32(limits.max_queue_bytes)),
      queue_expiry_(limits.queue_expiry),
      budget_(limits.budget),
      stats_(limits.stats) {}

// The budget is shared between sessions, so bytes still queued here would stay charged to the
// others if they were not returned.
Session::~Session() {
  if (backlog_ && budget_ != nullptr) budget_->give_back(backlog_->queued_bytes);
}

// Keeps two totals in step with the queue: queued_bytes and this session's share of the budget.
// Every removal has to give back exactly what enqueue() took, or the unsigned counters drift.
void Session::pop_queued_locked(std::size_t size) {
  Backlog& b = *backlog_;
  b.queued_bytes -= size;
  if (budget_ != nullptr) budget_->give_back(size);
  b.queue.pop_front();
}

void Session::clear_queue_locked() {
  Backlog& b = *backlog_;
  if (budget_ != nullptr) budget_->give_back(b.queued_bytes);
  b.queued_bytes = 0;
  b.queue.clear();
}

Session::Backlog& Session::backlog_locked() {
  if (!backlog_) {
    backlog_ = std::make_unique<Backlog>();
    backlog_->made = Clock::now();
  }
  return *backlog_;
}

// Callers declare `spare` before their lock_guard. Locals are destroyed in reverse order, so the
// mutex is released first and the backlog is freed after it.
void Session::trim_locked(std::unique_ptr<Backlog>& spare) {
  if (backlog_ && backlog_->empty()) spare = std::move(backlog_);
}

void Session::trim_idle_locked(std::unique_ptr<Backlog>& spare) {
  // With the one-second hold, a backlog made at 10.0 s and emptied at 10.4 s stays; one found
  // empty at 11.0 s or later goes.
  if (backlog_ && backlog_->empty() && Clock::now() - backlog_->made >= backlog_hold) spare = std::move(backlog_);
}

Session::Enqueue Session::enqueue(const MessagePtr& message, codec::QoS qos, bool retain,
                                  std::span<const std::uint32_t> identifiers, Clock::time_point now,
                                  bool continuation) {
  std::shared_ptr<SessionOwner> wake;
  {
    std::lock_guard lock(mutex_);
    if (!attached_ && qos == codec::QoS::at_most_once) return Enqueue::offline;
    Queued q{message, qos, retain, {identifiers.begin(), identifiers.end()}, now};
    const std::size_t size = queued_size(q);
    const std::size_t held = backlog_ ? backlog_->queued_bytes : 0;
    // The budget comes last because take() has a side effect: a message refused by an earlier test
    // must not be charged. Subtracting the held bytes from the limit avoids overflow: with a limit
    // of 1000 and 900 held, 150 > 100 is refused.
    if ((backlog_ ? backlog_->queue.size() : 0) >= max_queue_ ||
        (max_queue_bytes_ != 0 && size > max_queue_bytes_ - std::min<std::size_t>(held, max_queue_bytes_)) ||
        (budget_ != nullptr && !budget_->take(size))) {
      ++dropped_;
      return Enqueue::full;
    }
    // Made only after the message is accepted, so a refusal allocates no backlog.
    Backlog& b = backlog_locked();
    b.queue.push_back(std::move(q));
    b.queued_bytes += size;
    // One wake-up per writer cycle: take() clears the flag.
    if (attached_ && !notify_pending_ && sendable_locked()) {
      notify_pending_ = true;
      // Only the pointer is fetched under the mutex; the call is made after unlocking. The
      // shared_ptr keeps the owner alive until then, even if it is detached meanwhile.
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
  std::unique_ptr<Backlog> spare;
  std::lock_guard lock(mutex_);
  owner_ = owner;
  owner_id_ = owner->connection_id();
  attached_ = true;
  notify_pending_ = false;
  outbound_ = limits;
  // A window of 0 would hold back every queued QoS 1/2 delivery for good.
  outbound_.window = std::max<std::uint16_t>(outbound_.window, 1);
  if (!backlog_) return;
  // Marking sends nothing and wakes nobody: the entries go out when the new connection calls
  // take().
  for (InFlight& f : backlog_->in_flight) f.resend = true;
  backlog_->pending_will.reset();
  trim_locked(spare);
}

bool Session::detach(ConnectionId connection) {
  std::unique_ptr<Backlog> spare;
  std::lock_guard lock(mutex_);
  // The id check keeps a late detach from a replaced connection from cutting off its successor.
  if (!attached_ || owner_id_ != connection) return false;
  attached_ = false;
  owner_.reset();
  owner_id_ = 0;
  offline_since_ = Clock::now();
  trim_locked(spare);
  return true;
}

std::shared_ptr<SessionOwner> Session::owner() const {
  std::lock_guard lock(mutex_);
  return attached_ ? owner_.lock() : nullptr;
}

// Looks only at the front of the queue, as take() does: a QoS 0 message behind a QoS 1 one that
// waits for the window is not sendable yet. Expiry is not checked, so a wake-up may find nothing
// to send.
bool Session::sendable_locked() const {
  if (!backlog_) return false;
  for (const InFlight& f : backlog_->in_flight) {
    if (f.resend) return true;
  }
  const Ring<Queued>& queue = backlog_->queue;
  if (queue.empty()) return false;
  return queue.front().qos == codec::QoS::at_most_once || backlog_->in_flight.size() < outbound_.window;
}

std::size_t Session::take(std::vector<Outgoing>& out, std::size_t max_items, Clock::time_point now) {
  std::unique_ptr<Backlog> spare;
  std::lock_guard lock(mutex_);
  // Cleared before the early return, so that a call which finds nothing still lets the next
  // enqueue() wake the connection.
  notify_pending_ = false;
  if (!attached_ || !backlog_) return 0;
  std::vector<InFlight>& in_flight = backlog_->in_flight;
  Ring<Queued>& queue = backlog_->queue;
  std::size_t taken = 0;
  for (InFlight& f : in_flight) {
    // Entries not reached keep their resend flag for the next call.
    if (taken == max_items) return taken;
    if (!f.resend) continue;
    f.resend = false;
    f.sent_at = now;
    Outgoing& o = out.emplace_back();
    o.packet_id = f.packet_id;
    // on_pubrec() has released the message by now, so this branch must not read it.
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
  while (taken < max_items && !queue.empty()) {
    Queued& q = queue.front();
    std::optional<std::uint32_t> expiry = remaining_expiry(*q.message, now);
    // Measured while the message and identifiers are still in place; moving them out below would
    // make the size wrong or dereference null.
    const std::size_t size = queued_size(q);
    // An age equal to the queue expiry still passes: at 300 s a message is sent, beyond that it is
    // dropped. Drops do not count towards max_items.
    if ((expiry && *expiry == 0) || now - q.queued_at > queue_expiry_) {
      pop_queued_locked(size);
      if (stats_ != nullptr) stats_->dropped(DropReason::expired);
      continue;
    }
    const bool acknowledged = q.qos != codec::QoS::at_most_once;
    // Stops instead of skipping ahead, so later QoS 0 messages do not overtake this one. With a
    // window of 16, the sixteenth unacknowledged delivery closes it.
    if (acknowledged && in_flight.size() >= outbound_.window) break;
    Outgoing o;
    o.qos = q.qos;
    o.retain = q.retain;
    o.expiry = expiry;
    o.message = std::move(q.message);
    o.identifiers = std::move(q.identifiers);
    // Resets the slot `q` refers to, so `q` must not be used after this.
    pop_queued_locked(size);
    // Assigned before the size check because delivery() carries the identifier. If the message is
    // then dropped as too large, the identifier never enters in_flight and stays free.
    if (acknowledged) o.packet_id = next_packet_id_locked();
    if (outbound_.max_packet_size != codec::no_packet_size_limit) {
      auto size = codec::encoded_publish_size(o.message->publish, o.delivery(), outbound_.version);
      if (!size || *size > outbound_.max_packet_size) {
        if (stats_ != nullptr) stats_->dropped(DropReason::too_large);
        continue;
      }
    }
    if (acknowledged) {
      // Keeps its own reference to the message and a copy of the identifiers for a resend, since
      // `o` is moved away next.
      in_flight.push_back(InFlight{o.message, o.qos, o.retain, o.identifiers, o.packet_id, false, false, now});
    }
    out.push_back(std::move(o));
    ++taken;
  }
  trim_idle_locked(spare);
  return taken;
}

std::uint16_t Session::next_packet_id_locked() {
  // The window keeps fewer than 65535 deliveries in flight, so one is free.
  for (;;) {
    // Zero is not a valid packet identifier, so 65535 is followed by 1.
    last_packet_id_ = last_packet_id_ == 65535 ? 1 : static_cast<std::uint16_t>(last_packet_id_ + 1);
    if (find_locked(last_packet_id_) == nullptr) return last_packet_id_;
  }
}

Session::InFlight* Session::find_locked(std::uint16_t packet_id) {
  if (!backlog_) return nullptr;
  for (InFlight& f : backlog_->in_flight) {
    if (f.packet_id == packet_id) return &f;
  }
  return nullptr;
}

// Needs an existing backlog; callers have found the entry first. Erasing shifts later entries, so
// pointers from find_locked() are invalid afterwards, while the order for resending is kept.
void Session::erase_locked(std::uint16_t packet_id) {
  std::vector<InFlight>& in_flight = backlog_->in_flight;
  auto it = std::find_if(in_flight.begin(), in_flight.end(),
                         [packet_id](const InFlight& f) { return f.packet_id == packet_id; });
  if (it != in_flight.end()) in_flight.erase(it);
}

bool Session::on_puback(std::uint16_t packet_id) {
  std::unique_ptr<Backlog> spare;
  std::lock_guard lock(mutex_);
  InFlight* f = find_locked(packet_id);
  if (f == nullptr || f->qos != codec::QoS::at_least_once) return false;
  erase_locked(packet_id);
  trim_idle_locked(spare);
  return true;
}

Session::Pubrec Session::on_pubrec(std::uint16_t packet_id, codec::ReasonCode code) {
  std::unique_ptr<Backlog> spare;
  std::lock_guard lock(mutex_);
  InFlight* f = find_locked(packet_id);
  if (f == nullptr || f->qos != codec::QoS::exactly_once) return Pubrec::unknown;
  if (codec::is_failure(code)) {
    // A failure code ends the exchange: no PUBREL follows.
    erase_locked(packet_id);
    trim_idle_locked(spare);
    return Pubrec::ended;
  }
  // The entry stays in flight and holds its window slot until PUBCOMP. A repeated successful
  // PUBREC lands here again and gets another PUBREL.
  f->released = true;
  f->message.reset();  // only the packet identifier is needed from here on
  f->identifiers.clear();
  return Pubrec::send_pubrel;
}

bool Session::on_pubcomp(std::uint16_t packet_id) {
  std::unique_ptr<Backlog> spare;
  std::lock_guard lock(mutex_);
  InFlight* f = find_locked(packet_id);
  // A PUBCOMP that arrives before the PUBREC is refused and the delivery stays.
  if (f == nullptr || !f->released) return false;
  erase_locked(packet_id);
  trim_idle_locked(spare);
  return true;
}

Session::Retry Session::retry_stale(Clock::time_point now, Clock::duration interval) {
  std::lock_guard lock(mutex_);
  Retry retry;
  if (!backlog_) return retry;
  for (InFlight& f : backlog_->in_flight) {
    if (f.resend) continue;
    // With an interval of 10 s, a delivery sent at 100 s gives next_due 110 s when asked at 108 s,
    // and is marked at 110 s.
    if (now - f.sent_at >= interval) {
      f.resend = true;
      ++retry.marked;
    } else {
      retry.next_due = std::min(retry.next_due, f.sent_at + interval);
    }
  }
  return retry;
}

// A pending will survives this and keeps the backlog allocated. The discarded messages are not
// added to any drop count.
void Session::clear() {
  std::unique_ptr<Backlog> spare;
  std::lock_guard lock(mutex_);
  if (!backlog_) return;
  clear_queue_locked();
  backlog_->in_flight.clear();
  backlog_->inbound_qos2.clear();
  trim_locked(spare);
}

std::size_t Session::expire(Clock::time_point now) {
  std::unique_ptr<Backlog> spare;
  std::lock_guard lock(mutex_);
  if (!backlog_) return 0;
  Backlog& b = *backlog_;
  std::size_t freed = 0;
  const std::size_t removed = b.queue.remove_if([&](const Queued& q) {
    const std::optional<std::uint32_t> expiry = remaining_expiry(*q.message, now);
    // The same test as in take(), inverted: either expiry is enough to remove the message.
    if (!(expiry && *expiry == 0) && now - q.queued_at <= queue_expiry_) return false;
    // Summed inside the predicate because remove_if() may overwrite the slot right afterwards.
    freed += queued_size(q);
    return true;
  });
  b.queued_bytes -= freed;
  if (budget_ != nullptr) budget_->give_back(freed);
  if (stats_ != nullptr && removed != 0) stats_->dropped(DropReason::expired, removed);
  trim_locked(spare);
  return removed;
}

std::size_t Session::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return backlog_ ? backlog_->queued_bytes : 0;
}

std::size_t Session::queued() const {
  std::lock_guard lock(mutex_);
  return backlog_ ? backlog_->queue.size() : 0;
}

std::size_t Session::in_flight() const {
  std::lock_guard lock(mutex_);
  return backlog_ ? backlog_->in_flight.size() : 0;
}

std::uint64_t Session::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void Session::store_inbound_qos2(std::vector<std::uint16_t> ids) {
  std::unique_ptr<Backlog> spare;
  std::lock_guard lock(mutex_);
  // Nothing to store and nothing to replace, so no backlog is made. With a backlog present, an
  // empty list does replace the stored one.
  if (ids.empty() && !backlog_) return;
  backlog_locked().inbound_qos2 = std::move(ids);
  trim_locked(spare);
}

std::vector<std::uint16_t> Session::take_inbound_qos2() {
  std::unique_ptr<Backlog> spare;
  std::lock_guard lock(mutex_);
  if (!backlog_) return {};
  std::vector<std::uint16_t> ids = std::exchange(backlog_->inbound_qos2, {});
  trim_locked(spare);
  return ids;
}

void Session::set_expiry(std::chrono::seconds expiry) {
  std::lock_guard lock(mutex_);
  // Negative values become 0 before the unsigned cast, which would otherwise turn them into huge
  // ones: -5 gives 0, and 5000000000 gives 4294967295.
  expiry_s_ = clamp_u32(static_cast<std::uint64_t>(std::max<std::chrono::seconds::rep>(expiry.count(), 0)));
}

std::chrono::seconds Session::expiry() const {
  std::lock_guard lock(mutex_);
  return std::chrono::seconds(expiry_s_);
}

Clock::time_point Session::offline_since() const {
  std::lock_guard lock(mutex_);
  return offline_since_;
}

void Session::set_pending_will(PendingWill will) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier will, which is discarded.
  backlog_locked().pending_will = std::make_unique<PendingWill>(std::move(will));
}

std::optional<PendingWill> Session::take_pending_will(std::optional<Clock::time_point> now) {
  std::unique_ptr<Backlog> spare;
  std::lock_guard lock(mutex_);
  if (!backlog_ || !backlog_->pending_will) return std::nullopt;
  if (now && backlog_->pending_will->due > *now) return std::nullopt;
  // Moved out before trimming, since a will still in place would make the backlog count as
  // non-empty.
  std::unique_ptr<PendingWill> will = std::move(backlog_->pending_will);
  trim_locked(spare);
  return std::move(*will);
}

}  // namespace mqtt::engine
