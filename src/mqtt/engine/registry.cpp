/*
 * Keeps client sessions across connections and carries messages and wills to the subscribers that
 * match. A connection enters through open(), which creates, resumes or replaces a session under
 * mutex_, and leaves through release(), which ends the session or parks it in offline_ until
 * sweep() or a later open(). Sessions end through end_locked(), which hands back the pending will
 * so that the caller can publish it once the lock is gone. Messages and wills meet in publish(),
 * which runs without mutex_ and goes from the router's session ids through index_ to the queues.
 */
#include "mqtt/engine/registry.hpp"

#include <fmt/format.h>
#include <utility>

#include "mqtt/codec/topic.hpp"
#include "mqtt/engine/session_index.hpp"
#include "mqtt/engine/session_owner.hpp"

namespace mqtt {

using engine::Clock;
using engine::MessagePtr;
using engine::PendingWill;
using engine::Session;

namespace {

// A will as the PUBLISH it becomes: the will properties a PUBLISH can carry.
codec::Publish publish_of(const codec::Will& will) {
  // Copied field by field rather than as a whole Properties, so whatever else the will properties
  // hold stays out of the PUBLISH.
  codec::Publish p;
  p.topic = will.topic;
  p.payload = will.payload;
  p.qos = will.qos;
  p.retain = will.retain;
  const codec::Properties& w = will.properties;
  p.properties.payload_format_indicator = w.payload_format_indicator;
  p.properties.message_expiry_interval = w.message_expiry_interval;
  p.properties.content_type = w.content_type;
  p.properties.response_topic = w.response_topic;
  p.properties.correlation_data = w.correlation_data;
  p.properties.user_properties = w.user_properties;
  return p;
}

// Whether the Session Expiry Interval of an offline session has run out; one
// of 0xFFFFFFFF never does.
bool expired(const Session& session, Clock::time_point now) {
  const auto expiry = session.expiry();
  // The boundary counts as expired: with an expiry of 60 s, a session offline for exactly 60 s is
  // over. The time since offline_since() means something only while no connection holds the
  // session, so callers check offline_ first.
  return expiry.count() < 0xFFFFFFFF && now - session.offline_since() >= expiry;
}

}  // namespace

Registry::Registry(std::uint64_t node_id, HookRegistry& hooks, MemorySettings memory,
                   std::function<void(std::string_view)> warn)
    : node_id_(node_id),
      hooks_(hooks),
      warnings_(std::move(warn)),
      queue_budget_(memory.max_queued_bytes_total),
      queue_sweep_interval_(memory.expiry_sweep_interval),
      retained_(Retained::Limits{memory.max_retained_messages, memory.max_retained_bytes}),
      index_(std::make_unique<engine::SessionIndex>()) {}

// Defined here because the unique_ptr to SessionIndex needs the complete type to delete it, and
// the header only declares that type.
Registry::~Registry() = default;

Registry::Published Registry::publish(const MessagePtr& message, core::SessionId publisher,
                                     std::vector<FailedDelivery>* failed, std::string_view target_client,
                                     bool strict_retain) {
  const codec::Publish& p = message->publish;
  Published published = Published::delivered;
  if (p.retain) {
    if (p.payload.empty()) {
      // An empty payload with RETAIN clears the topic's retained message and is still routed below
      // like any other message.
      retained_.clear(p.topic);
    } else if (!retained_.set(p.topic, message, message->size)) {
      warnings_.report(engine::Warnings::Kind::retained_full, [&] {
        // The topic stays out of the log: it may be one only its users know.
        return fmt::format("retained messages at their bound ({} messages, {} bytes): a retained message of {} "
                           "bytes {}",
                           retained_.size(), retained_.bytes(), message->size,
                           strict_retain ? "was refused" : "was delivered but not retained");
      });
      // Leaves before the router is asked, so a refused message reaches no subscriber; without
      // strict_retain, routing goes on and only the return value tells.
      if (strict_retain) return Published::refused;
      published = Published::not_retained;
    }
  }
  // Reused by every publication on this thread: routing allocates nothing
  // once it has grown.
  thread_local core::Deliveries deliveries;
  // The list is shared by calls on this thread, so nothing reached from the loop below may call
  // publish() again on it: that would overwrite the entries being walked.
  router_.match(p.topic, publisher, deliveries);
  if (deliveries.empty()) return published;
  const Clock::time_point now = Clock::now();
  // A single subscriber is written to by this thread once it is done here,
  // sparing the wake-up of another; a fan-out is spread over all threads.
  const bool continuation = deliveries.size() == 1;
  for (const core::Delivery& d : deliveries) {
    // The lower QoS wins: a QoS 2 message goes to a QoS 1 subscription at QoS 1, and a QoS 0
    // message stays at 0 for everyone.
    const auto qos = static_cast<codec::QoS>(std::min(static_cast<std::uint8_t>(p.qos), d.qos));
    // [MQTT-3.3.1-12] [MQTT-3.3.1-13]
    const bool retain = p.retain && d.retain_as_published;
    index_->with(d.session, [&](Session& session) {
      if (!target_client.empty() && session.client_id() != target_client) return;
      if (session.enqueue(message, qos, retain, deliveries.identifiers(d), now, continuation) !=
          Session::Enqueue::full) {
        return;
      }
      // A full queue costs this subscriber the message but neither stops the loop nor changes the
      // returned value; callers learn of it only through `failed`.
      stats_.dropped(DropReason::queue_full);
      warnings_.report(engine::Warnings::Kind::queue_full, [&] {
        return fmt::format("queue of client {} at its bound ({} messages, {} bytes; all queues {} bytes): "
                           "a message was dropped",
                           session.client_id(), session.queued(), session.queued_bytes(), queue_budget_.used());
      });
      if (failed != nullptr) failed->push_back(FailedDelivery{session.client_id(), "queue full"});
    });
  }
  return published;
}

boost::asio::awaitable<std::expected<void, std::vector<FailedDelivery>>> Registry::route(Origin origin,
                                                                                        Message message) {
  std::vector<FailedDelivery> failed;
  if (!codec::is_valid_topic_name(message.topic)) {
    failed.push_back(FailedDelivery{{}, "invalid topic name"});
    co_return std::unexpected(std::move(failed));
  }
  // Session ids start at 1, so 0 excludes nobody. A client origin without a session here also
  // stays at 0.
  core::SessionId publisher = 0;
  if (origin.kind == Origin::Kind::client) {
    if (auto session = find(origin.identity.client_id)) publisher = session->id();
  }
  codec::Publish p;
  p.topic = std::move(message.topic);
  p.payload = std::move(message.payload);
  p.qos = message.qos;
  p.retain = message.retain;
  p.properties = std::move(message.properties);
  MessagePtr stored = engine::make_message(std::move(p), Clock::now());
  publish(stored, publisher, &failed, message.target_client ? std::string_view(*message.target_client) : "");
  if (!failed.empty()) co_return std::unexpected(std::move(failed));
  co_return std::expected<void, std::vector<FailedDelivery>>{};
}

boost::asio::awaitable<KickResult> Registry::kick(Identity identity, KickFlags flags) {
  if (identity.node_id != node_id_) co_return KickResult::not_present;
  std::shared_ptr<Session> session = find(identity.client_id);
  if (!session) co_return KickResult::not_present;
  KickResult result = KickResult::offline;
  if (std::shared_ptr<engine::SessionOwner> owner = session->owner()) {
    std::optional<codec::ReasonCode> reason;
    if (flags.administrative) reason = codec::ReasonCode::administrative_action;
    owner->close(reason);
    // mutex_ must not be held across this wait: the ending connection needs it in release(), and
    // the coroutine may resume on another thread. The client may therefore have reconnected, or
    // its session have ended, by the time the lock is taken below.
    co_await owner->wait_ended();
    result = KickResult::kicked;
  }
  std::optional<PendingWill> will;
  {
    std::lock_guard lock(mutex_);
    auto it = by_client_.find(identity.client_id);
    // Only the session that was kicked, and only while no new connection holds it.
    if (it != by_client_.end() && *it == session && !session->owner()) {
      // Ending the session also drops its subscriptions, so clean_start covers clear_subscriptions
      // when both flags are set.
      if (flags.clean_start) {
        will = end_locked(session);
      } else if (flags.clear_subscriptions) {
        router_.unsubscribe_all(session->id());
      }
    }
  }
  if (will) co_await publish_will(std::move(*will));
  co_return result;
}

std::expected<Registry::Opened, std::shared_ptr<engine::SessionOwner>> Registry::open(
    const std::string& client_id, const std::shared_ptr<engine::SessionOwner>& owner, bool clean_start,
    std::chrono::seconds expiry, engine::SessionLimits limits, engine::OutboundLimits outbound,
    const std::function<bool()>& admit) {
  std::lock_guard lock(mutex_);
  Opened opened;
  auto it = by_client_.find(client_id);
  if (it != by_client_.end()) {
    if (auto holder = (*it)->owner(); holder && holder.get() != owner.get()) {
      // Nothing has been changed yet, so the caller can end the holder and call again with the
      // same arguments.
      return std::unexpected(std::move(holder));
    }
  }
  // Under the lock, so a kick that looks for the session after revoking the
  // admission either finds this connection attached or makes admit() fail.
  if (admit && !admit()) return opened;
  if (it != by_client_.end()) {
    // A copy, not a reference into the set: end_locked() erases the element, which invalidates
    // `it` and could otherwise free the session while it is still in use.
    std::shared_ptr<Session> existing = *it;
    // An expired session the sweep has not reached yet is gone all the same.
    if (clean_start || (offline_.contains(existing.get()) && expired(*existing, Clock::now()))) {
      opened.discarded_will = end_locked(existing);
    } else {
      offline_.erase(existing.get());
      opened.session = std::move(existing);
      opened.present = true;
    }
  }
  if (!opened.session) {
    // The session gets pointers to members of this registry, so its queue counts against the
    // shared bound and its drops against the shared counters.
    limits.budget = &queue_budget_;
    limits.stats = &stats_;
    opened.session = std::make_shared<Session>(next_session_id_.fetch_add(1), client_id, limits);
    by_client_.insert(opened.session);
    index_->insert(*opened.session);
  }
  // Applies to a resumed session too: the expiry of the new connection replaces the one the
  // session was kept under.
  opened.session->set_expiry(expiry);
  opened.session->attach(owner, outbound);
  return opened;
}

boost::asio::awaitable<bool> Registry::release(std::shared_ptr<Session> session, ConnectionId connection,
                                               std::vector<std::uint16_t> inbound_qos2,
                                               std::optional<PendingWill> will) {
  bool held = false;
  std::optional<PendingWill> send_now;
  std::optional<PendingWill> ended_will;
  {
    std::lock_guard lock(mutex_);
    if (session->detach(connection)) {
      auto it = by_client_.find(session->client_id());
      const bool listed = it != by_client_.end() && *it == session;
      // A session no longer listed under its client id was ended or replaced already. It must not
      // enter offline_, since sweep() looks its entries up in by_client_ and dereferences the
      // result unchecked.
      if (session->expiry().count() == 0 || !listed) {
        if (listed) ended_will = end_locked(session);
        send_now = std::move(will);
      } else {
        offline_.insert(session.get());
        session->store_inbound_qos2(std::move(inbound_qos2));
        if (will && will->due > Clock::now()) {
          session->set_pending_will(std::move(*will));  // [MQTT-3.1.3-9]
          held = true;
        } else {
          send_now = std::move(will);
        }
      }
    } else {
      send_now = std::move(will);
    }
  }
  // Awaited after the lock is released, since the publish hook may suspend or call back into the
  // registry. An older will still pending on the session goes out before that of this connection.
  if (ended_will) co_await publish_will(std::move(*ended_will));
  if (send_now) co_await publish_will(std::move(*send_now));
  co_return held;
}

boost::asio::awaitable<void> Registry::publish_will(PendingWill will) {
  if (!will.superuser && hooks_.has(HookType::message_publish_authorize)) {
    HookParameter param = PublishParam{will.connection, will.will.topic, will.will.qos, will.will.retain, true};
    HookResult result = co_await hooks_.dispatch(HookType::message_publish_authorize, param);
    // Only a PublishDecision that disallows drops the will; a result of another kind lets it
    // through.
    if (auto* decision = std::get_if<PublishDecision>(&result); decision && !decision->allowed) co_return;
  }
  codec::Publish p = publish_of(will.will);
  MessagePtr message = engine::make_message(std::move(p), Clock::now());
  // Publisher 0, so the client's own no-local subscriptions are not skipped for its will.
  publish(message, 0);
}

boost::asio::awaitable<void> Registry::sweep(Clock::time_point now) {
  std::vector<PendingWill> due;
  // Sessions with queued messages to look through: outside the lock, which
  // connections need to open sessions.
  std::vector<std::shared_ptr<Session>> queues;
  {
    std::lock_guard lock(mutex_);
    const bool expire_queues = now >= next_queue_sweep_;
    // Counted from this sweep, not from the planned time, so a late sweep is not followed by a
    // burst: with an interval of 60 s, one running at 130 s sets the next to 190 s.
    if (expire_queues) next_queue_sweep_ = now + queue_sweep_interval_;
    std::vector<std::shared_ptr<Session>> ended;
    for (Session* session : offline_) {
      if (expired(*session, now)) {
        // Collected first because end_locked() erases from offline_, which this loop is iterating.
        // The shared_ptr also keeps the session alive once by_client_ lets go of it.
        ended.push_back(*by_client_.find(session->client_id()));
        continue;
      }
      if (auto will = session->take_pending_will(now)) due.push_back(std::move(*will));
      if (expire_queues && session->queued() > 0) queues.push_back(*by_client_.find(session->client_id()));
    }
    for (const auto& session : ended) {
      if (auto will = end_locked(session)) due.push_back(std::move(*will));
    }
  }
  for (const auto& session : queues) session->expire(now);
  // Drops the references before the waits below, so a session that ends meanwhile is not kept in
  // memory by a slow publish hook.
  queues.clear();
  for (PendingWill& will : due) co_await publish_will(std::move(will));
}

std::optional<PendingWill> Registry::end_locked(const std::shared_ptr<Session>& session) {
  // Out of the index first: it points at the session without owning it.
  index_->erase(session->id());
  // `session` must be the caller's own shared_ptr, not the element in by_client_: the erase below
  // would destroy that one while it is still needed.
  offline_.erase(session.get());
  auto it = by_client_.find(session->client_id());
  if (it != by_client_.end() && *it == session) by_client_.erase(it);
  router_.unsubscribe_all(session->id());
  session->clear();
  // No time is passed, so a will whose delay is still running comes back too: the end of the
  // session makes it due.
  return session->take_pending_will(std::nullopt);
}

Registry::SessionCounts Registry::session_counts() const {
  std::lock_guard lock(mutex_);
  // The subtraction cannot wrap, as offline_ is a subset of by_client_ under the lock: 10 sessions
  // with 3 offline give 7 online.
  return SessionCounts{by_client_.size() - offline_.size(), offline_.size()};
}

std::shared_ptr<Session> Registry::find(const std::string& client_id) const {
  std::lock_guard lock(mutex_);
  auto it = by_client_.find(client_id);
  return it == by_client_.end() ? nullptr : *it;
}

}  // namespace mqtt
