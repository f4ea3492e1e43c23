// Sessions: the in-flight window with its packet identifiers, the bounded
// queue, what is kept while no connection is attached (and outlives the
// deliveries), resending on resumption, and what is dropped instead of sent.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mqtt/codec/codec.hpp"
#include "mqtt/engine/registry.hpp"
#include "mqtt/engine/session.hpp"

namespace mqtt::engine {
namespace {

using codec::QoS;
using namespace std::chrono_literals;

// Stands in for the connection a session is attached to; the session only
// needs its id to tell attachments apart.
class Attached final : public SessionOwner {
 public:
  explicit Attached(ConnectionId id) : id_(id) {}
  ConnectionId connection_id() const override { return id_; }
  void notify() override {}
  void close(std::optional<codec::ReasonCode>) override {}
  // Completes at once, so code that awaits the end of this connection goes straight on instead of
  // waiting for an event no test would produce.
  boost::asio::awaitable<void> wait_ended() override { co_return; }

 private:
  ConnectionId id_;
};

// The QoS set here is the publisher's; the tests pass the QoS for the delivery to enqueue
// separately. No expiry interval is set, so such a message is subject only to the queue expiry in
// the session's limits.
MessagePtr message(std::string topic, QoS qos, std::size_t payload_size = 1) {
  codec::Publish p;
  p.topic = std::move(topic);
  p.payload = codec::Payload(std::string(payload_size, 'x'));
  p.qos = qos;
  return make_message(std::move(p), Clock::now());
}

struct SessionFixture : ::testing::Test {
  // Room for three queued messages, each kept for at most 300 s. The session starts without a
  // connection, so a test that skips attach() exercises the offline rules.
  SessionFixture() : session(1, "client", SessionLimits{3, 300s}) {}

  // The default window of 2 lets a test fill it with two unacknowledged deliveries. Owners are
  // collected in the fixture, so an attachment stays alive until the test ends even if the session
  // holds no strong reference to it.
  void attach(ConnectionId id, std::uint16_t window = 2, std::uint32_t max_packet = codec::no_packet_size_limit) {
    owners.push_back(std::make_shared<Attached>(id));
    session.attach(owners.back(), OutboundLimits{codec::Version::v5, window, max_packet});
  }

  // Asks for up to 100 entries, far more than the queue holds, so the window, the limits and the
  // expiry decide what comes out, not the batch size. Passing `now` moves time forward without
  // sleeping.
  std::vector<Outgoing> take(Clock::time_point now = Clock::now()) {
    std::vector<Outgoing> out;
    session.take(out, 100, now);
    return out;
  }

  Session session;
  std::vector<std::shared_ptr<Attached>> owners;
};

TEST_F(SessionFixture, InFlightWindowBoundsUnacknowledgedDeliveries) {
  attach(10, 2);
  // All three fit the queue bound of 3. The window of 2 does not limit enqueue, only take(): two
  // are handed out and the third stays queued until a PUBACK frees a slot.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(session.enqueue(message("t", QoS::at_least_once), QoS::at_least_once, false, {}, Clock::now()), Session::Enqueue::queued);
  std::vector<Outgoing> first = take();
  ASSERT_EQ(first.size(), 2u);
  // Zero is not a valid packet identifier in MQTT; here it marks a delivery that needs no
  // acknowledgement, as the QoS 0 test below shows.
  EXPECT_NE(first[0].packet_id, 0);
  EXPECT_NE(first[0].packet_id, first[1].packet_id);
  EXPECT_TRUE(take().empty()) << "window full";

  EXPECT_TRUE(session.on_puback(first[0].packet_id));
  EXPECT_FALSE(session.on_puback(first[0].packet_id)) << "acknowledged once";
  std::vector<Outgoing> next = take();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(next[0].packet_id, first[1].packet_id) << "an identifier in use is never reused";
}

// The QoS 1 delivery is left unacknowledged and occupies the only slot. A QoS 0 message awaits no
// acknowledgement, so it needs neither a slot nor an identifier and must not be held up.
TEST_F(SessionFixture, QoS0PassesAFullWindow) {
  attach(10, 1);
  session.enqueue(message("t", QoS::at_least_once), QoS::at_least_once, false, {}, Clock::now());
  ASSERT_EQ(take().size(), 1u);
  session.enqueue(message("t", QoS::at_most_once), QoS::at_most_once, false, {}, Clock::now());
  std::vector<Outgoing> out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].packet_id, 0);
}

TEST_F(SessionFixture, FullQueueDropsAndCounts) {
  attach(10, 1);
  // Nothing is taken in between, so these three fill the queue whatever the window is. The fourth
  // is turned away on arrival and the three already queued keep their places.
  for (int i = 0; i < 3; ++i) session.enqueue(message("t", QoS::at_least_once), QoS::at_least_once, false, {}, Clock::now());
  EXPECT_EQ(session.enqueue(message("t", QoS::at_least_once), QoS::at_least_once, false, {}, Clock::now()),
            Session::Enqueue::full);
  EXPECT_EQ(session.dropped(), 1u);
  EXPECT_EQ(session.queued(), 3u);
}

// With no attach() before the first enqueue, a QoS 0 message is turned away as offline while QoS 2
// is stored. The single entry taken after attaching shows that the QoS 0 message was not kept for
// later.
TEST_F(SessionFixture, OfflineSessionKeepsOnlyQoS1And2) {
  EXPECT_EQ(session.enqueue(message("t", QoS::at_most_once), QoS::at_most_once, false, {}, Clock::now()),
            Session::Enqueue::offline);
  EXPECT_EQ(session.enqueue(message("t", QoS::exactly_once), QoS::exactly_once, false, {}, Clock::now()),
            Session::Enqueue::queued);
  EXPECT_TRUE(take().empty()) << "nothing is handed out without a connection";
  attach(10);
  ASSERT_EQ(take().size(), 1u);
}

TEST_F(SessionFixture, ResumptionResendsWhatWasInFlight) {
  // A window of 4 lets both messages go out together, so that each can be in a different phase
  // when the connection is lost.
  attach(10, 4);
  session.enqueue(message("one", QoS::at_least_once), QoS::at_least_once, false, {}, Clock::now());
  session.enqueue(message("two", QoS::exactly_once), QoS::exactly_once, false, {}, Clock::now());
  std::vector<Outgoing> sent = take();
  ASSERT_EQ(sent.size(), 2u);
  // A successful PUBREC moves "two" to its second phase: the client has the message, so from here
  // on only the PUBREL may be repeated. Sending the PUBLISH again would break exactly-once
  // delivery.
  ASSERT_EQ(session.on_pubrec(sent[1].packet_id, codec::ReasonCode::success), Session::Pubrec::send_pubrel);

  // Detaching names the connection, so a late call for one that is no longer attached returns
  // false and cannot detach its successor.
  ASSERT_TRUE(session.detach(10));
  EXPECT_FALSE(session.detach(10)) << "only the attached connection detaches";
  attach(11, 4);
  // [MQTT-4.4.0-1]: the PUBLISH again with DUP and its identifier, the PUBREL again.
  std::vector<Outgoing> again = take();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].kind, Outgoing::Kind::publish);
  EXPECT_TRUE(again[0].dup);
  EXPECT_EQ(again[0].packet_id, sent[0].packet_id);
  EXPECT_EQ(again[1].kind, Outgoing::Kind::pubrel);
  EXPECT_EQ(again[1].packet_id, sent[1].packet_id);
  // The PUBCOMP completes "two" and frees its slot. "one" has been resent but not acknowledged,
  // which leaves one delivery in flight.
  EXPECT_TRUE(session.on_pubcomp(sent[1].packet_id));
  EXPECT_EQ(session.in_flight(), 1u);
}

// A session's deliveries, inbound QoS 2 identifiers and delayed will share
// storage that is freed once all are gone: the deliveries running out must
// not take the others along.
TEST_F(SessionFixture, InboundQoS2IdsOutliveTheLastDelivery) {
  attach(10);
  session.enqueue(message("t", QoS::at_least_once), QoS::at_least_once, false, {}, Clock::now());
  ASSERT_EQ(take().size(), 1u);
  ASSERT_TRUE(session.detach(10));
  // Stored while the QoS 1 delivery is still unacknowledged, so the two coexist until the PUBACK
  // below removes the last delivery. Only then does the test reach the moment at which the
  // identifiers could be lost.
  session.store_inbound_qos2({5, 6});
  attach(11);
  std::vector<Outgoing> again = take();
  ASSERT_EQ(again.size(), 1u);
  ASSERT_TRUE(session.on_puback(again[0].packet_id));
  EXPECT_EQ(session.take_inbound_qos2(), (std::vector<std::uint16_t>{5, 6}));
  EXPECT_TRUE(session.take_inbound_qos2().empty()) << "handed out once";
}

TEST_F(SessionFixture, EndingSessionClearsDeliveriesButYieldsItsWill) {
  PendingWill will;
  will.will.topic = "gone";
  will.due = Clock::now() + 60s;
  // Queued without a connection, so that clear() has a delivery to discard while the will is
  // pending.
  session.enqueue(message("t", QoS::at_least_once), QoS::at_least_once, false, {}, Clock::now());
  session.set_pending_will(will);
  // Given a time, the call yields the will only once it is due, here 60 s ahead. Given nullopt, as
  // below, it yields the will whatever its due time, which lets a session that ends early still
  // publish it.
  EXPECT_FALSE(session.take_pending_will(Clock::now())) << "not due yet";
  // What the registry does when a session ends.
  session.clear();
  EXPECT_EQ(session.queued(), 0u);
  std::optional<PendingWill> taken = session.take_pending_will(std::nullopt);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->will.topic, "gone");
  EXPECT_FALSE(session.take_pending_will(std::nullopt)) << "handed out once";
}

// A PUBREC with a failing reason code finishes the exchange at once: no PUBREL follows and the
// window slot is freed. The identifier is then unknown, so a repeated PUBREC or a stray PUBCOMP
// for it must not match anything.
TEST_F(SessionFixture, Qos2FlowEndsOnAFailedPubrec) {
  attach(10);
  session.enqueue(message("t", QoS::exactly_once), QoS::exactly_once, false, {}, Clock::now());
  std::vector<Outgoing> sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(session.on_pubrec(sent[0].packet_id, codec::ReasonCode::not_authorized), Session::Pubrec::ended);
  EXPECT_EQ(session.in_flight(), 0u);
  EXPECT_EQ(session.on_pubrec(sent[0].packet_id, codec::ReasonCode::success), Session::Pubrec::unknown);
  EXPECT_FALSE(session.on_pubcomp(sent[0].packet_id));
}

TEST_F(SessionFixture, DropsWhatMayNotBeSent) {
  // A limit of 64 bytes: the 100-byte payload of "big" exceeds it by itself, while "fits" with 10
  // bytes stays below it, topic and header included.
  attach(10, 4, 64);
  // Larger than the client's Maximum Packet Size [MQTT-3.1.2-25].
  session.enqueue(message("big", QoS::at_least_once, 100), QoS::at_least_once, false, {}, Clock::now());
  // Expired before it could be sent [MQTT-3.3.2-5].
  codec::Publish p;
  p.topic = "short-lived";
  p.qos = QoS::at_least_once;
  p.properties.message_expiry_interval = 5;
  // One fixed instant serves as receipt and queueing time, so that taking at received + 6s is
  // certain to be past the 5 s interval, however slowly the test runs.
  const Clock::time_point received = Clock::now();
  session.enqueue(make_message(std::move(p), received), QoS::at_least_once, false, {}, received);
  session.enqueue(message("fits", QoS::at_least_once, 10), QoS::at_least_once, false, {}, Clock::now());

  // One call has to skip both undeliverable messages and go on to the third. Stopping at the first
  // would leave "fits" stuck behind them.
  std::vector<Outgoing> out = take(received + 6s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].message->publish.topic, "fits");
  EXPECT_EQ(session.in_flight(), 1u) << "dropped deliveries hold no window slot";
}

TEST_F(SessionFixture, RemainingExpiryIsForwarded) {
  attach(10);
  codec::Publish p;
  p.topic = "t";
  p.properties.message_expiry_interval = 60;
  const Clock::time_point received = Clock::now();
  const std::uint32_t identifiers[] = {7};
  // Delivered at QoS 0, which is queued only because a connection is attached.
  session.enqueue(make_message(std::move(p), received), QoS::at_most_once, false, identifiers, received);
  std::vector<Outgoing> out = take(received + 20s);
  ASSERT_EQ(out.size(), 1u);
  // The interval passed on is what is left of it: 60 s less the 20 s spent in the queue gives 40.
  // Forwarding 60 would restart the message's lifetime at every hop.
  const codec::PublishDelivery d = out[0].delivery();
  EXPECT_EQ(d.message_expiry_interval, 40u);  // [MQTT-3.3.2-6]
  ASSERT_EQ(d.subscription_identifiers.size(), 1u);
  EXPECT_EQ(d.subscription_identifiers[0], 7u);
}

TEST_F(SessionFixture, RetryMarksStaleDeliveries) {
  attach(10);
  session.enqueue(message("t", QoS::at_least_once), QoS::at_least_once, false, {}, Clock::now());
  const Clock::time_point sent_at = Clock::now();
  ASSERT_EQ(take(sent_at).size(), 1u);
  // Five seconds after sending, a 20 s interval has not run out, so nothing is marked. next_due
  // tells the caller when to look again; counting it from this check would give 25 s and delay the
  // retry each time somebody checks.
  const Session::Retry early = session.retry_stale(sent_at + 5s, 20s);
  EXPECT_EQ(early.marked, 0u);
  EXPECT_EQ(early.next_due, sent_at + 20s) << "due one interval after it was sent, not after this check";
  // At 21 s the delivery is overdue. retry_stale() only marks it; the take() that follows hands it
  // out again, flagged as a duplicate because the client may have received the first copy.
  EXPECT_EQ(session.retry_stale(sent_at + 21s, 20s).marked, 1u);
  std::vector<Outgoing> again = take(sent_at + 21s);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].dup);
}

TEST_F(SessionFixture, PacketIdentifiersWrapAroundSkippingThoseInUse) {
  // One slot of the window is held for the whole test and the other is used and freed in each
  // round. With a window of 1 the held delivery would block the loop.
  attach(10, 2);
  std::set<std::uint16_t> seen;
  session.enqueue(message("held", QoS::at_least_once), QoS::at_least_once, false, {}, Clock::now());
  const std::uint16_t held = take()[0].packet_id;  // stays in flight throughout
  // More rounds than the 65,535 nonzero values of a 16-bit identifier, so the allocator has to
  // wrap around and meet both zero and the held identifier.
  for (int i = 0; i < 70'000; ++i) {
    session.enqueue(message("t", QoS::at_least_once), QoS::at_least_once, false, {}, Clock::now());
    std::vector<Outgoing> out = take();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_NE(out[0].packet_id, 0);
    ASSERT_NE(out[0].packet_id, held);
    seen.insert(out[0].packet_id);
    ASSERT_TRUE(session.on_puback(out[0].packet_id));
  }
  // Of the 65,535 usable identifiers one is held, which leaves 65,534. The exact count shows that
  // the allocator skips only those two values and leaves no other identifier unused.
  EXPECT_EQ(seen.size(), 65534u);
}

// -- Bytes queued -------------------------------------------------------------

// What one queued delivery of a message counts against the byte bounds.
std::size_t queued_bytes_of(Session& probe, const MessagePtr& m) {
  // Reads the total of the whole queue, which equals one delivery only if the probe was empty
  // before, so use a fresh probe for each measurement. QoS 1 is needed because the probe has no
  // connection and would turn QoS 0 away.
  probe.enqueue(m, QoS::at_least_once, false, {}, Clock::now());
  return probe.queued_bytes();
}

TEST(SessionQueueBytes, ByteBoundDropsAndCountsLikeTheCountBound) {
  const MessagePtr m = message("t", QoS::at_least_once, 1000);
  Session probe(9, "probe", SessionLimits{});
  // Measured rather than written down as a number, so the bounds below stay right when the size of
  // the bookkeeping records changes.
  const std::size_t each = queued_bytes_of(probe, m);
  EXPECT_GT(each, 1000u) << "topic, payload and records";

  // Room for two and a half; the count bound (10) is never met.
  Session session(1, "client", SessionLimits{10, 300s, each * 5 / 2});
  // Were `each` 1,100 bytes, the bound would be 2,750: two deliveries take 2,200, a third would
  // bring it to 3,300 and is turned away. The 550 left over are enough for the one-byte message
  // further down.
  EXPECT_EQ(session.enqueue(m, QoS::at_least_once, false, {}, Clock::now()), Session::Enqueue::queued);
  EXPECT_EQ(session.enqueue(m, QoS::at_least_once, false, {}, Clock::now()), Session::Enqueue::queued);
  EXPECT_EQ(session.enqueue(m, QoS::at_least_once, false, {}, Clock::now()), Session::Enqueue::full);
  EXPECT_EQ(session.dropped(), 1u);
  EXPECT_EQ(session.queued(), 2u);
  EXPECT_EQ(session.queued_bytes(), 2 * each);
  // A small message still fits where a large one did not.
  EXPECT_EQ(session.enqueue(message("t", QoS::at_least_once, 1), QoS::at_least_once, false, {}, Clock::now()),
            Session::Enqueue::queued);

  // Sending gives the bytes back.
  auto owner = std::make_shared<Attached>(10);
  // A window of 10 lets all three go in one take(). Their bytes are released when they are handed
  // out, not when they are acknowledged, since no PUBACK is given here.
  session.attach(owner, OutboundLimits{codec::Version::v5, 10, codec::no_packet_size_limit});
  std::vector<Outgoing> out;
  EXPECT_EQ(session.take(out, 100, Clock::now()), 3u);
  EXPECT_EQ(session.queued_bytes(), 0u);
}

TEST(SessionQueueBytes, AllQueuesShareOneBudget) {
  const MessagePtr m = message("t", QoS::at_least_once, 1000);
  Session probe(9, "probe", SessionLimits{});
  const std::size_t each = queued_bytes_of(probe, m);

  QueueBudget budget(each * 3);
  // The byte bound of 0 sets no limit for the single session, so only the shared budget can turn a
  // message away here. The budget is declared before the sessions because they keep a pointer to
  // it and must not outlive it.
  SessionLimits limits{10, 300s, 0, &budget};
  // Held by pointer so that it can be destroyed in the middle of the test, while `b` goes on using
  // the budget.
  auto a = std::make_unique<Session>(1, "a", limits);
  Session b(2, "b", limits);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(a->enqueue(m, QoS::at_least_once, false, {}, Clock::now()), Session::Enqueue::queued);
  EXPECT_EQ(b.enqueue(m, QoS::at_least_once, false, {}, Clock::now()), Session::Enqueue::queued);
  // `b` itself holds one message of the ten it may have; the two queued by `a` use up the rest of
  // the budget. The drop is counted for the session that was turned away.
  EXPECT_EQ(b.enqueue(m, QoS::at_least_once, false, {}, Clock::now()), Session::Enqueue::full) << "the total is met";
  EXPECT_EQ(b.dropped(), 1u);
  EXPECT_EQ(budget.used(), 3 * each);

  // A session that goes gives its share back.
  a.reset();
  EXPECT_EQ(budget.used(), each);
  EXPECT_EQ(b.enqueue(m, QoS::at_least_once, false, {}, Clock::now()), Session::Enqueue::queued);
}

// Every way a queued message leaves gives its bytes back to the budget.
TEST(SessionQueueBytes, EveryWayOutGivesTheBytesBack) {
  struct Case {
    std::string_view name;
    std::function<void(Session&, Clock::time_point)> leave;
  };
  // Common to all cases, so that queued_at + 301s is just past the 300 s queue expiry for each
  // message.
  const Clock::time_point queued_at = Clock::now();
  const auto attach = [](Session& s, std::uint32_t max_packet) {
    // Static, so the owner outlives the lambda call and the attachment is still valid when later
    // steps of the case use the session.
    static auto owner = std::make_shared<Attached>(10);
    s.attach(owner, OutboundLimits{codec::Version::v5, 1, max_packet});
  };
  const Case cases[] = {
      {"sent (QoS 0 and 1, the rest waiting for the window)",
       [&](Session& s, Clock::time_point now) {
         attach(s, codec::no_packet_size_limit);
         std::vector<Outgoing> out;
         s.take(out, 100, now);
         // A failed ASSERT leaves only this lambda, not the test; the checks after c.leave() still
         // run and report what remained queued.
         ASSERT_TRUE(s.on_puback(out.back().packet_id));
         // With a window of 1, more QoS 1 messages come out only after an acknowledgement, so take
         // and PUBACK alternate until the queue is empty. A round may find nothing left, and
         // back() must not be called on an empty vector.
         for (int i = 0; i < 3; ++i) {
           out.clear();
           s.take(out, 100, now);
           if (!out.empty()) s.on_puback(out.back().packet_id);
         }
       }},
      {"too large for the client", [&](Session& s, Clock::time_point now) {
         // Ten bytes are less than any of the 100-byte payloads, so take() discards all three
         // messages without sending.
         attach(s, 10);
         std::vector<Outgoing> out;
         s.take(out, 100, now);
       }},
      {"expired when taken", [&](Session& s, Clock::time_point) {
         attach(s, codec::no_packet_size_limit);
         std::vector<Outgoing> out;
         s.take(out, 100, queued_at + 301s);
       }},
      {"expired offline", [&](Session& s, Clock::time_point) { EXPECT_EQ(s.expire(queued_at + 301s), 3u); }},
      {"session ended", [&](Session& s, Clock::time_point) { s.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A budget of 0 has no upper bound but still counts, so usage can be checked without a message
    // being turned away.
    QueueBudget budget(0);
    {
      Session session(1, "client", SessionLimits{10, 300s, 0, &budget});
      session.enqueue(message("a", QoS::at_least_once, 100), QoS::at_least_once, false, {}, queued_at);
      session.enqueue(message("b", QoS::at_most_once, 100), QoS::at_least_once, false, {}, queued_at);
      session.enqueue(message("c", QoS::at_least_once, 100), QoS::at_least_once, false, {}, queued_at);
      // Three payloads of 100 bytes plus their overhead. Without this check the zeros below could
      // pass simply because nothing had been charged.
      ASSERT_GT(budget.used(), 300u);
      c.leave(session, queued_at);
      EXPECT_EQ(session.queued(), 0u);
      EXPECT_EQ(session.queued_bytes(), 0u);
      EXPECT_EQ(budget.used(), 0u);
    }
    // The session is destroyed at the end of the inner block. Having been emptied already, it must
    // not return its bytes a second time.
    EXPECT_EQ(budget.used(), 0u);
  }
}

TEST(SessionQueueBytes, ExpireDropsOnlyExpiredMessagesInOrder) {
  QueueBudget budget(0);
  Session session(1, "client", SessionLimits{10, 300s, 0, &budget});
  const Clock::time_point t0 = Clock::now();
  const auto short_lived = [&](std::string topic, std::uint32_t expiry) {
    codec::Publish p;
    p.topic = std::move(topic);
    p.qos = QoS::at_least_once;
    p.properties.message_expiry_interval = expiry;
    return make_message(std::move(p), t0);
  };
  // The queue expiry runs from the time given to enqueue: at t0 + 301s "old" has waited 301 s and
  // goes, while "new", queued at t0 + 100s, has waited 201 s and stays. "hour" stays too, as
  // neither its own interval nor the queue expiry has run out.
  session.enqueue(message("old", QoS::at_least_once), QoS::at_least_once, false, {}, t0);
  session.enqueue(short_lived("five-seconds", 5), QoS::at_least_once, false, {}, t0 + 100s);
  session.enqueue(message("new", QoS::at_least_once), QoS::at_least_once, false, {}, t0 + 100s);
  session.enqueue(short_lived("hour", 3600), QoS::at_least_once, false, {}, t0 + 100s);

  // The listener's queue expiry (300 s) for "old", its own for "five-seconds".
  EXPECT_EQ(session.expire(t0 + 301s), 2u);
  EXPECT_EQ(session.queued(), 2u);
  auto owner = std::make_shared<Attached>(10);
  session.attach(owner, OutboundLimits{codec::Version::v5, 10, codec::no_packet_size_limit});
  std::vector<Outgoing> out;
  session.take(out, 100, t0 + 301s);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].message->publish.topic, "new");
  EXPECT_EQ(out[1].message->publish.topic, "hour");
  EXPECT_EQ(budget.used(), 0u);
}

// -- The registry's bounds ----------------------------------------------------

// A registry with one subscriber session "sub" on "t/#" at QoS 1.
struct RegistryFixture : ::testing::Test {
  // The warning callback writes to `warnings`, which is declared before `registry` and so exists
  // before it and outlives it. Keep that order when adding members.
  explicit RegistryFixture(MemorySettings memory = {})
      : registry(1, hooks, memory, [this](std::string_view line) { warnings.emplace_back(line); }) {
    // The session itself survives 300 s offline, but its queue holds 1000 messages for only 5 s
    // each. The sweep tests rely on this gap to see messages expire while the session remains.
    auto opened = registry.open("sub", owner, false, 300s, SessionLimits{1000, 5s}, OutboundLimits{});
    session = opened->session;
    registry.router().subscribe(session->id(), "t/#", core::SubscriptionOptions{1});
  }

  // Runs `work` to its end, dropping what it returns.
  template <class T>
  void run(boost::asio::awaitable<T> work) {
    // Each call uses a context of its own, and io.run() returns once the coroutine has finished
    // and no work is left. Its effects can therefore be checked right after run().
    boost::asio::io_context io;
    boost::asio::co_spawn(io, std::move(work), boost::asio::detached);
    io.run();
  }

  MessagePtr retained(std::string topic) {
    codec::Publish p;
    p.topic = std::move(topic);
    p.payload = codec::Payload(std::string_view("r"));
    p.qos = QoS::at_least_once;
    p.retain = true;
    return make_message(std::move(p), Clock::now());
  }

  HookRegistry hooks;
  std::vector<std::string> warnings;
  Registry registry;
  std::shared_ptr<Attached> owner = std::make_shared<Attached>(1);
  std::shared_ptr<Session> session;
};

struct SmallRetainedStore : RegistryFixture {
  // The 1 allows a single retained message, so the second topic already exceeds the bound.
  SmallRetainedStore() : RegistryFixture(MemorySettings{0, 1, 0, 10s}) {}
};

TEST_F(SmallRetainedStore, RetainedOverTheBoundIsRefusedOrDeliveredUnretained) {
  // Takes the only place in the retained store. For "t/b" the last argument then decides: with
  // true the publication is refused outright, without it subscribers still get the message but it
  // is not stored.
  EXPECT_EQ(registry.publish(retained("t/a"), 0), Registry::Published::delivered);
  EXPECT_EQ(registry.publish(retained("t/b"), 0, nullptr, {}, true), Registry::Published::refused);
  EXPECT_EQ(session->queued(), 1u) << "a refused publication reaches nobody";
  EXPECT_EQ(registry.publish(retained("t/b"), 0), Registry::Published::not_retained);
  EXPECT_EQ(session->queued(), 2u);
  EXPECT_EQ(registry.retained().size(), 1u);
  // "t/a" is already stored, so replacing it adds no entry and succeeds even with the store full
  // and refusal requested.
  EXPECT_EQ(registry.publish(retained("t/a"), 0, nullptr, {}, true), Registry::Published::delivered)
      << "a replacement no larger";
  // Two publications went over the bound, yet only the first produced a line, which keeps a busy
  // publisher from flooding the log.
  ASSERT_EQ(warnings.size(), 1u) << "one line per interval";
  EXPECT_NE(warnings[0].find("retained messages at their bound"), std::string::npos);
}

TEST_F(RegistryFixture, SweepExpiresWhatOfflineSessionsQueued) {
  // Takes the session offline while its subscription stays in place, so the publication below is
  // queued and nothing takes it out.
  run(registry.release(session, 1, {}, std::nullopt));
  codec::Publish p;
  p.topic = "t/x";
  p.payload = codec::Payload(std::string(1000, 'p'));
  p.qos = QoS::at_least_once;
  registry.publish(make_message(std::move(p), Clock::now()), 0);
  EXPECT_GT(registry.queued_bytes(), 1000u);

  const Clock::time_point now = Clock::now();
  // This sweep looks at the queues and starts the interval. At +6 s the message is past its 5 s,
  // but only 5 s have passed since that look; at +12 s it is 11 s, so the queues are examined
  // again and the message goes.
  run(registry.sweep(now + 1s));
  EXPECT_EQ(session->queued(), 1u) << "not expired yet";
  run(registry.sweep(now + 6s));
  EXPECT_EQ(session->queued(), 1u) << "the queues are looked at once per interval (10 s)";
  run(registry.sweep(now + 12s));
  EXPECT_EQ(session->queued(), 0u);
  EXPECT_EQ(registry.queued_bytes(), 0u);
  EXPECT_TRUE(registry.find("sub")) << "the session itself stays until its own expiry";
}

// What the engine's counters see: a delivery dropped for a full queue, for
// its expiry (as it was about to be sent, or swept while offline) or for the
// client's Maximum Packet Size; and the sessions online and offline.
TEST_F(RegistryFixture, DropsAreCountedByReasonAndSessionsByState) {
  const auto dropped = [this](DropReason reason) {
    return registry.stats().snapshot().dropped[static_cast<std::size_t>(reason)];
  };
  EXPECT_EQ(registry.session_counts().online, 1u);
  // Nothing is taken, so the first 1000 fill the queue and the last one is dropped.
  for (int i = 0; i < 1001; ++i) registry.publish(message("t/x", QoS::at_least_once), 0);
  EXPECT_EQ(dropped(DropReason::queue_full), 1u);

  run(registry.release(session, 1, {}, std::nullopt));
  EXPECT_EQ(registry.session_counts().online, 0u);
  EXPECT_EQ(registry.session_counts().offline, 1u);
  // Twelve seconds ahead is past the 5 s queue expiry, so the sweep drops all 1000 queued
  // messages.
  run(registry.sweep(Clock::now() + 12s));
  EXPECT_EQ(dropped(DropReason::expired), 1000u);

  auto again = std::make_shared<Attached>(2);
  // Resumes the same session, so `session` remains valid, now with a limit of 64 bytes per packet
  // that a 100-byte payload cannot meet.
  ASSERT_TRUE(registry.open("sub", again, false, 300s, SessionLimits{1000, 5s},
                            OutboundLimits{codec::Version::v5, 4, 64}));
  std::vector<Outgoing> out;
  registry.publish(message("t/x", QoS::at_least_once, 100), 0);
  session->take(out, 10, Clock::now());
  EXPECT_EQ(dropped(DropReason::too_large), 1u);
  registry.publish(message("t/x", QoS::at_least_once), 0);
  // Six seconds exceed the 5 s queue expiry, so the message is dropped on its way out and brings
  // the count to 1000 + 1. `out` is not cleared between the two calls, so its being empty covers
  // both.
  session->take(out, 10, Clock::now() + 6s);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(dropped(DropReason::expired), 1001u);
}

}  // namespace
}  // namespace mqtt::engine
