// The packet flows driven through a link of the test's own, without a
// socket: a real engine (registry, router, hooks) behind it, frames in, the
// packets the flows queue and the outcome out.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "mqtt/codec/codec.hpp"
#include "mqtt/engine.hpp"
#include "mqtt/net/flows.hpp"

namespace mqtt::net {
namespace {

namespace asio = boost::asio;
using codec::QoS;
using codec::ReasonCode;
using codec::Version;
using Bytes = std::vector<std::uint8_t>;

// A session owner that is never woken; asked to end, it does `ending`.
class QuietOwner final : public engine::SessionOwner {
 public:
  explicit QuietOwner(ConnectionId id) : id_(id) {}
  ConnectionId connection_id() const override { return id_; }
  void notify() override {}
  // The outer optional tells whether close was called at all, the inner one which reason it was
  // given, if any.
  void close(std::optional<ReasonCode> reason) override { closed_with = reason; }
  // A flow that takes over a session waits here. With `ending` unset this completes at once, as if
  // the holder had already gone.
  asio::awaitable<void> wait_ended() override {
    if (ending) co_await ending();
  }
  std::optional<std::optional<ReasonCode>> closed_with;
  std::function<asio::awaitable<void>()> ending;

 private:
  ConnectionId id_;
};

class FakeLink final : public Link {
 public:
  // `peer_` is built from `settings_`, the link's own copy, which works because `settings_` is
  // declared before it. Members are initialised in declaration order, so keep that order when
  // adding fields.
  FakeLink(std::shared_ptr<Context> context, ListenerSettings settings, ConnectionId id)
      : context_(std::move(context)), settings_(std::move(settings)), peer_(settings_, id),
        owner_(std::make_shared<QuietOwner>(id)) {}

  Context& context() override { return *context_; }
  const ListenerSettings& settings() const override { return settings_; }
  Peer& peer() override { return peer_; }
  ConnectionInfo info() const override {
    ConnectionInfo info;
    info.id = owner_->connection_id();
    // There is no session before admission, and the hooks asked during CONNECT may still want the
    // info, so the id is empty then.
    info.client_id = peer_.session ? peer_.session->client_id() : "";
    info.remote_address = "192.0.2.1:1000";
    info.version = peer_.protocol.version();
    return info;
  }
  // Packets are kept as values in the order queued, not encoded, so tests can look at their fields
  // directly. The version is dropped.
  void send(const codec::Packet& packet, codec::Version) override { sent.push_back(packet); }
  bool closing() const override { return closing_now; }
  std::shared_ptr<engine::SessionOwner> owner() override { return owner_; }
  void on_admitted() override { ++admissions; }
  // Reads the session's id without a check, so it may be called only once the peer has a session.
  Registry::Published publish(const engine::MessagePtr& message, bool strict) override {
    return context_->registry().publish(message, peer_.session->id(), nullptr, {}, strict);
  }

  std::vector<codec::Packet> sent;
  bool closing_now = false;
  int admissions = 0;

 private:
  std::shared_ptr<Context> context_;
  ListenerSettings settings_;
  Peer peer_;
  std::shared_ptr<QuietOwner> owner_;
};

// A hook handler that answers with a fixed result and may set the link
// closing while it is asked, as a kick during the wait would.
class FixedHook final : public HookHandler {
 public:
  FixedHook(HookResult result, FakeLink* close_while_asked = nullptr)
      : result_(std::move(result)), close_(close_while_asked) {}
  // Ignores what it is asked. The link is set closing before the answer is returned, so the flow
  // finds it closing when it resumes.
  asio::awaitable<HookReturn> hook(const HookParameter&, const HookResult&) override {
    if (close_ != nullptr) close_->closing_now = true;
    co_return HookReturn{true, result_};
  }

 private:
  HookResult result_;
  // Not owned: the link has to be alive whenever the hook is asked.
  FakeLink* close_;
};

class Flows : public ::testing::Test {
 protected:
  // `io_` is declared before `context_`, so its executor exists when the context is built and
  // outlives it on the way down.
  Flows() : context_(Context::build(io_.get_executor())) {}

  // Runs a coroutine to its end on the test's own thread and returns its result, or rethrows its
  // exception through the future. Work that never finishes hangs the test here.
  template <class T>
  T run(asio::awaitable<T> work) {
    auto done = asio::co_spawn(io_, std::move(work), asio::use_future);
    // After an earlier run the io_context is stopped, and run() would return at once without
    // touching the new work.
    io_.restart();
    io_.run();
    return done.get();
  }

  void add_hook(HookType type, std::shared_ptr<HookHandler> handler) {
    // The closure is a temporary, but it lives until the end of this full expression. The
    // coroutine has finished by then, so its captured references stay valid.
    run([&]() -> asio::awaitable<bool> {
      co_await context_->hooks().add(type, 0, handler);
      co_return true;
    }());
    context_->hooks().start();
  }

  // Feeds one packet to the link as the connection would: dispatch, then
  // the waiting flow when there is one.
  Outcome feed(FakeLink& link, const codec::Packet& packet, Version version) {
    // The packet goes through real bytes, so the flow under test decodes it just as it would one
    // from a socket.
    Bytes bytes;
    EXPECT_TRUE(codec::encode(packet, version, bytes).has_value());
    return feed_bytes(link, bytes);
  }

  Outcome feed_bytes(FakeLink& link, const Bytes& bytes) {
    auto frame = codec::peek_frame(bytes, codec::no_packet_size_limit);
    EXPECT_TRUE(frame && frame->complete);
    // A packet that needs no waiting is finished by dispatch itself; otherwise the step holds what
    // complete() needs to carry on. Tests that use feed do not see which way was taken.
    std::variant<Outcome, Waiting> step = dispatch(link, frame->first_byte, frame->body(bytes));
    if (Outcome* done = std::get_if<Outcome>(&step)) return *done;
    Waiting waiting = std::get<Waiting>(std::move(step));
    // `link` and `waiting` are used by reference, which is sound because run() does not return
    // before the flow has ended.
    return run([&]() -> asio::awaitable<Outcome> { co_return co_await complete(link, waiting); }());
  }

  // Feeds a SUBSCRIBE of one filter.
  Outcome subscribe(FakeLink& link, std::string filter, QoS qos = QoS::at_most_once) {
    // Encoded as version 5, so the link must have been connected with that version.
    codec::Subscribe subscribe;
    subscribe.packet_id = 1;
    subscribe.subscriptions.push_back(codec::Subscription{std::move(filter), {}});
    subscribe.subscriptions.back().options.qos = qos;
    return feed(link, subscribe, Version::v5);
  }

  // Gives a link already past its handshake. Ids count up from 1, so links made here are distinct
  // to the registry.
  std::unique_ptr<FakeLink> connected(std::string client_id, Version version, ListenerSettings settings = {}) {
    auto link = std::make_unique<FakeLink>(context_, std::move(settings), ++next_id_);
    codec::Connect connect;
    connect.version = version;
    connect.client_id = std::move(client_id);
    const Outcome outcome = feed(*link, connect, version);
    EXPECT_FALSE(outcome.closes());
    EXPECT_TRUE(link->peer().admitted);
    // Drops the CONNACK, so tests count the packets they cause from zero.
    link->sent.clear();
    return link;
  }

  asio::io_context io_;
  std::shared_ptr<Context> context_;
  ConnectionId next_id_ = 0;
};

TEST_F(Flows, ConnectAdmitsAndQueuesTheConnackFirst) {
  FakeLink link(context_, {}, 1);
  codec::Connect connect;
  connect.version = Version::v5;
  connect.client_id = "device-1";
  const Outcome outcome = feed(link, connect, Version::v5);
  EXPECT_FALSE(outcome.closes());
  EXPECT_EQ(link.admissions, 1);
  ASSERT_EQ(link.sent.size(), 1u);
  const auto& connack = std::get<codec::Connack>(link.sent[0]);
  EXPECT_EQ(connack.reason_code, ReasonCode::success);
  EXPECT_FALSE(connack.session_present);
  ASSERT_TRUE(link.peer().session);
  EXPECT_EQ(link.peer().session->client_id(), "device-1");
}

TEST_F(Flows, RefusedConnectsCloseAfterTheirConnack) {
  struct Case {
    const char* name;
    AuthDecision::Outcome decision;
    ReasonCode expected;
  };
  for (const Case& c : {Case{"bad credentials", AuthDecision::bad_credentials, ReasonCode::bad_user_name_or_password},
                        Case{"not authorized", AuthDecision::not_authorized, ReasonCode::not_authorized}}) {
    SCOPED_TRACE(c.name);
    // A new context for each case: otherwise the first case's handler would still be registered
    // and could decide the second case too.
    context_ = Context::build(io_.get_executor());
    add_hook(HookType::client_authenticate, std::make_shared<FixedHook>(AuthDecision{c.decision, false, {}}));
    FakeLink link(context_, {}, 1);
    codec::Connect connect;
    connect.version = Version::v5;
    connect.client_id = "device-1";
    connect.username = "u";
    connect.password = "p";
    const Outcome outcome = feed(link, connect, Version::v5);
    EXPECT_TRUE(outcome.closes());
    EXPECT_FALSE(outcome.disconnect);  // the CONNACK says it all
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(std::get<codec::Connack>(link.sent[0]).reason_code, c.expected);
    EXPECT_FALSE(link.peer().admitted);
  }
}

// The link is set closing while the flow waits for the hook. The flow has to look again after the
// wait: no CONNACK may be queued and no session attached to a connection that is going away.
TEST_F(Flows, ConnectGivesUpWhenTheConnectionClosesDuringTheHook) {
  FakeLink link(context_, {}, 1);
  add_hook(HookType::client_authenticate, std::make_shared<FixedHook>(AuthDecision{}, &link));
  codec::Connect connect;
  connect.version = Version::v5;
  connect.client_id = "device-1";
  connect.username = "u";
  EXPECT_TRUE(feed(link, connect, Version::v5).closes());
  EXPECT_TRUE(link.sent.empty());
  EXPECT_FALSE(link.peer().session);
}

TEST_F(Flows, PublishIsRoutedAndAcknowledged) {
  auto subscriber = connected("sub", Version::v5);
  EXPECT_FALSE(subscribe(*subscriber, "a/+", QoS::at_least_once).closes());
  ASSERT_EQ(subscriber->sent.size(), 1u);
  EXPECT_EQ(std::get<codec::Suback>(subscriber->sent[0]).reason_codes,
            std::vector<ReasonCode>{ReasonCode::granted_qos_1});

  auto publisher = connected("pub", Version::v3_1_1);
  codec::Publish publish;
  publish.topic = "a/b";
  publish.payload = codec::Payload(std::string_view("hello"));
  publish.qos = QoS::at_least_once;
  publish.packet_id = 9;
  EXPECT_FALSE(feed(*publisher, publish, Version::v3_1_1).closes());
  ASSERT_EQ(publisher->sent.size(), 1u);
  EXPECT_EQ(std::get<codec::Puback>(publisher->sent[0]).packet_id, 9);

  // The owner's notify does nothing, so the routed message stays in the session until the test
  // takes it out, as the connection would.
  std::vector<engine::Outgoing> outgoing;
  subscriber->peer().session->take(outgoing, 10, engine::Clock::now());
  ASSERT_EQ(outgoing.size(), 1u);
  EXPECT_EQ(outgoing[0].message->publish.topic, "a/b");
  EXPECT_EQ(outgoing[0].qos, QoS::at_least_once);

  // The subscriber's acknowledgement frees the delivery and says more may go.
  subscriber->peer().deliveries_ready = false;
  EXPECT_FALSE(feed(*subscriber, codec::Puback{outgoing[0].packet_id, ReasonCode::success, {}}, Version::v5).closes());
  EXPECT_EQ(subscriber->peer().session->in_flight(), 0u);
}

TEST_F(Flows, RefusedPublishIsAcknowledgedWithTheRefusalAndNotRouted) {
  auto subscriber = connected("sub", Version::v5);
  // This filter matches the topic published below, so an empty take at the end shows that the
  // message was refused, not that nobody had subscribed.
  subscribe(*subscriber, "#");

  add_hook(HookType::message_publish_authorize,
           std::make_shared<FixedHook>(PublishDecision{false, ReasonCode::not_authorized}));
  auto publisher = connected("pub", Version::v5);
  codec::Publish publish;
  publish.topic = "secret";
  publish.qos = QoS::at_least_once;
  publish.packet_id = 3;
  EXPECT_FALSE(feed(*publisher, publish, Version::v5).closes());
  ASSERT_EQ(publisher->sent.size(), 1u);
  EXPECT_EQ(std::get<codec::Puback>(publisher->sent[0]).reason_code, ReasonCode::not_authorized);
  std::vector<engine::Outgoing> outgoing;
  EXPECT_EQ(subscriber->peer().session->take(outgoing, 10, engine::Clock::now()), 0u);
}

TEST_F(Flows, SubscriptionsOverTheCapAreRefusedOneByOne) {
  ListenerSettings settings;
  settings.max_subscriptions = 2;
  auto link = connected("sub", Version::v5, settings);
  codec::Subscribe subscribe;
  subscribe.packet_id = 4;
  // With a cap of 2, "a" and "b" fill it and "c" is refused. The second "a" adds nothing to the
  // count, so it is granted.
  for (const char* filter : {"a", "b", "c", "a"}) subscribe.subscriptions.push_back(codec::Subscription{filter, {}});
  EXPECT_FALSE(feed(*link, subscribe, Version::v5).closes());
  ASSERT_EQ(link->sent.size(), 1u);
  // The filter already held is replaced even at the cap.
  EXPECT_EQ(std::get<codec::Suback>(link->sent[0]).reason_codes,
            (std::vector<ReasonCode>{ReasonCode::granted_qos_0, ReasonCode::granted_qos_0, ReasonCode::quota_exceeded,
                                     ReasonCode::granted_qos_0}));
}

TEST_F(Flows, PacketsThatWaitForNothingAreHandledAtOnce) {
  auto link = connected("c", Version::v5);
  struct Case {
    const char* name;
    Bytes bytes;
    bool closes;
    std::optional<ReasonCode> disconnect;
    std::size_t sent;
  };
  // For a protocol failure the reason comes back in the outcome and nothing is queued on the link,
  // hence zero packets sent in those rows.
  const Case cases[] = {
      {"PINGREQ is answered", {0xC0, 0x00}, false, std::nullopt, 1},
      {"a SUBACK from a client is a protocol error", {0x90, 0x03, 0x00, 0x01, 0x00}, true, ReasonCode::protocol_error, 0},
      {"a malformed PUBACK", {0x40, 0x01, 0x00}, true, ReasonCode::malformed_packet, 0},
      {"DISCONNECT closes without an answer", {0xE0, 0x00}, true, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link->sent.clear();
    auto frame = codec::peek_frame(c.bytes, codec::no_packet_size_limit);
    ASSERT_TRUE(frame && frame->complete);
    // Calls dispatch directly instead of feed, which would also complete a waiting flow and so
    // hide that the packet had to wait.
    std::variant<Outcome, Waiting> step = dispatch(*link, frame->first_byte, frame->body(c.bytes));
    ASSERT_TRUE(std::holds_alternative<Outcome>(step));
    EXPECT_EQ(std::get<Outcome>(step).closes(), c.closes);
    EXPECT_EQ(std::get<Outcome>(step).disconnect, c.disconnect);
    EXPECT_EQ(link->sent.size(), c.sent);
  }
}

TEST_F(Flows, UnsubscribeAnswersPerFilter) {
  auto link = connected("c", Version::v5);
  subscribe(*link, "x/y");
  link->sent.clear();
  codec::Unsubscribe unsubscribe;
  unsubscribe.packet_id = 2;
  // One filter held, one valid but not held, and one invalid because "#" is not its last level.
  // The codes come back in this order, and the bad filter fails alone without closing the
  // connection.
  unsubscribe.filters = {"x/y", "not/held", "bad/#/filter"};
  EXPECT_FALSE(feed(*link, unsubscribe, Version::v5).closes());
  ASSERT_EQ(link->sent.size(), 1u);
  EXPECT_EQ(std::get<codec::Unsuback>(link->sent[0]).reason_codes,
            (std::vector<ReasonCode>{ReasonCode::success, ReasonCode::no_subscription_existed,
                                     ReasonCode::topic_filter_invalid}));
}

// The second CONNECT asks the holder to close, waits in wait_ended while `ending` releases the
// session, and only then resumes it.
TEST_F(Flows, TakingOverASessionEndsItsHolderFirst) {
  auto first = connected("same", Version::v5);
  auto holder = std::static_pointer_cast<QuietOwner>(first->owner());
  // The holder ends as a connection does: it gives its session back.
  holder->ending = [&]() -> asio::awaitable<void> {
    // Set before the release, so the session outlives its connection and is there to be resumed.
    first->peer().session->set_expiry(std::chrono::seconds(60));
    co_await context_->registry().release(std::move(first->peer().session), holder->connection_id(), {},
                                          std::nullopt);
  };
  FakeLink second(context_, {}, ++next_id_);
  codec::Connect connect;
  connect.version = Version::v5;
  connect.client_id = "same";
  // Both sides matter for resuming: a clean start would discard the released session, and
  // `session_present` below would be false.
  connect.clean_start = false;
  connect.properties.session_expiry_interval = 60;
  EXPECT_FALSE(feed(second, connect, Version::v5).closes());
  // Checks the outer optional: close was called. The next line reads the reason inside it.
  ASSERT_TRUE(holder->closed_with);
  EXPECT_EQ(*holder->closed_with, ReasonCode::session_taken_over);
  ASSERT_EQ(second.sent.size(), 1u);
  EXPECT_TRUE(std::get<codec::Connack>(second.sent[0]).session_present);
}

}  // namespace
}  // namespace mqtt::net
