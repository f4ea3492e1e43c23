// The engine on real loopback sockets: a server on 127.0.0.1:0 driven by
// plain socket clients that speak MQTT through the codec. Covers what only
// shows with connections: one bad connection leaves the others alone,
// keep-alive, routing the server's own messages, kicks, take-over and the
// disconnect hook, sessions that outlive their connection, and refusals by
// the hooks.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/codec/codec.hpp"
#include "mqtt/engine.hpp"
#include "mqtt/net/parking_lot.hpp"

namespace mqtt {
namespace {

namespace asio = boost::asio;
using codec::QoS;
using codec::ReasonCode;
using codec::Version;
using Bytes = std::vector<std::uint8_t>;

// A blocking MQTT client over a plain socket; every wait is bounded.
class Client {
 public:
  // Connects synchronously, so a test has a live TCP connection as soon as the object exists; a
  // failed connect throws. The version is fixed here because both encoding and decoding depend on
  // it.
  Client(unsigned short port, Version version) : socket_(io_), version_(version) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }

  // Bypasses the codec, so tests can put bytes on the wire that encode() would not produce.
  void send_raw(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // ASSERT_TRUE needs a void function and returns from send() alone: after an encoding failure the
  // test is marked failed, but the caller carries on.
  void send(const codec::Packet& packet) {
    Bytes bytes;
    ASSERT_TRUE(codec::encode(packet, version_, bytes).has_value());
    send_raw(bytes);
  }

  // The next packet; "eof" when the server closed, "timeout" after 5 s.
  std::expected<codec::Packet, std::string> receive() {
    // Looks in the buffer before touching the socket, because one recv may bring several packets.
    // The surplus stays in buffer_ for the next call, and a partial frame makes the loop read on.
    for (;;) {
      auto frame = codec::peek_frame(buffer_, codec::no_packet_size_limit);
      if (!frame) return std::unexpected(std::string("bad frame"));
      if (frame->complete) {
        // The body is read out of buffer_, so decoding has to come before the erase. The erase in
        // turn comes before the error check, so a packet that fails to decode is still consumed
        // and the next call starts at the following frame.
        auto packet = codec::decode(frame->first_byte, frame->body(buffer_), version_);
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(frame->total_size()));
        if (!packet) return std::unexpected(std::string(packet.error().message));
        return std::move(*packet);
      }
      // The 5 s bound applies to each wait for more bytes, not to the whole packet, and starts
      // afresh after every chunk. A poll error is reported as "timeout" too.
      pollfd fd{socket_.native_handle(), POLLIN, 0};
      if (::poll(&fd, 1, 5000) <= 0) return std::unexpected(std::string("timeout"));
      std::uint8_t chunk[4096];
      const ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
      // An orderly close (0) and a reset (-1) both count as "eof", so tests need not care which
      // way the server's close shows up.
      if (n <= 0) return std::unexpected(std::string("eof"));
      buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
  }

  // Takes the next packet whatever it is, so a test has to read packets in the order the server
  // sends them. On a mismatch it records a non-fatal failure and returns a default P; later
  // comparisons may then pass, but the test has already failed.
  template <class P>
  P receive_as() {
    auto packet = receive();
    if (!packet) {
      ADD_FAILURE() << "expected a packet, got " << packet.error();
      return P{};
    }
    if (!std::holds_alternative<P>(*packet)) {
      ADD_FAILURE() << "unexpected packet type " << static_cast<int>(codec::packet_type(*packet));
      return P{};
    }
    return std::get<P>(*packet);
  }

  // Waits for the server to close the connection, skipping packets before.
  bool closed_by_server() {
    // Ends at the first error. A time-out, a bad frame or an undecodable packet gives false, so an
    // open but silent connection is not mistaken for a closed one.
    for (;;) {
      auto packet = receive();
      if (!packet) return packet.error() == "eof";
    }
  }

  // Overwrites the version in the packet so that it agrees with the one the codec uses for this
  // client. What the server sends after the CONNACK stays unread for later calls.
  codec::Connack connect(codec::Connect connect) {
    connect.version = version_;
    send(connect);
    return receive_as<codec::Connack>();
  }

  // The keep-alive is in seconds; 60 is far longer than the tests' waits, so it does not interfere
  // unless a test passes its own value.
  codec::Connack connect(std::string client_id, bool clean = true, std::uint16_t keep_alive = 60) {
    codec::Connect c;
    c.client_id = std::move(client_id);
    c.clean_start = clean;
    c.keep_alive = keep_alive;
    return connect(std::move(c));
  }

  // Expects the SUBACK as the very next packet, so earlier deliveries must have been read first.
  // Reusing packet id 1 is fine once the previous SUBSCRIBE has been acknowledged.
  codec::Suback subscribe(std::string filter, QoS qos, std::uint16_t packet_id = 1) {
    codec::Subscribe s;
    s.packet_id = packet_id;
    s.subscriptions.push_back({std::move(filter), {qos, false, false, codec::RetainHandling::send_on_subscribe}});
    send(s);
    return receive_as<codec::Suback>();
  }

 private:
  // Declared before socket_, which is built on it and must be destroyed first. It is never run,
  // since the client uses blocking calls throughout.
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  Version version_;
  // Bytes received but not yet returned as packets; it carries partial and surplus frames from one
  // receive() to the next.
  Bytes buffer_;
};

// Records the connection ids the hooks were called with, and refuses
// publications to "forbidden/...".
class Recorder final : public HookHandler {
 public:
  // Runs on server threads while the test thread reads the lists. The lock may be held for the
  // whole coroutine because there is no co_await in it; adding one would suspend with the mutex
  // locked.
  asio::awaitable<HookReturn> hook(const HookParameter& param, const HookResult& accumulated) override {
    std::lock_guard lock(mutex_);
    if (const auto* auth = std::get_if<AuthenticateParam>(&param)) {
      // Recorded before the password is looked at, so a refused client appears here as well.
      authenticated_[auth->connection.client_id].push_back(auth->connection.id);
      if (auth->password == "wrong") co_return HookReturn{false, AuthDecision{AuthDecision::bad_credentials, false, {}}};
    } else if (const auto* ended = std::get_if<DisconnectedParam>(&param)) {
      disconnected_[ended->connection.client_id].push_back(ended->connection.id);
    } else if (const auto* publish = std::get_if<PublishParam>(&param)) {
      if (publish->topic.starts_with("forbidden/")) {
        co_return HookReturn{false, PublishDecision{false, ReasonCode::not_authorized}};
      }
    }
    co_return HookReturn{true, accumulated};
  }

  // Returns a copy made under the lock, which the caller can compare while hooks go on adding. An
  // unknown client id gives an empty list.
  std::vector<ConnectionId> authenticated(const std::string& client_id) {
    std::lock_guard lock(mutex_);
    return authenticated_[client_id];
  }
  std::vector<ConnectionId> disconnected(const std::string& client_id) {
    std::lock_guard lock(mutex_);
    return disconnected_[client_id];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<ConnectionId>> authenticated_;
  std::map<std::string, std::vector<ConnectionId>> disconnected_;
};

// Waits, within a bound, for something other threads bring about.
template <class Predicate>
bool eventually(Predicate done) {
  // The predicate is tried before the deadline is checked, so a condition that already holds
  // succeeds without sleeping. It runs on the calling thread and may itself block, as parked()
  // does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs a real server for each test. The test thread acts as the clients and blocks, while two
// threads serve io_ and the Loops object serves the connections. Tests call start() first, since
// port_, context_ and server_ are not set before it.
class ServerTest : public ::testing::Test {
 protected:
  void start(ListenerSettings settings = {}) {
    context_ = Context::build(io_.get_executor());
    // Port 0 lets the system pick a free port, so tests can run side by side. It replaces any
    // endpoint set by the test; the actual port is read back after binding.
    settings.endpoint = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0);
    // Every client hears the authentication hook, credentials or not.
    settings.allow_anonymous = false;
    auto bound = bind_listener(io_.get_executor(), settings);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    port_ = bound->local_endpoint().port();
    std::vector<BoundListener> listeners;
    listeners.push_back(std::move(*bound));
    server_ = std::make_unique<Server>(context_, std::move(listeners), loops_);
    // The threads must run before the first call() below, which blocks on a future that these
    // threads complete.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    for (HookType type : {HookType::client_authenticate, HookType::message_publish_authorize,
                          HookType::client_disconnected}) {
      // Hooks are registered before the server starts running, so the Recorder does not miss the
      // first client.
      call(context_->hooks().add(type, 10, recorder_));
    }
    context_->hooks().start();
    asio::co_spawn(io_, server_->run(), asio::detached);
  }

  // The server is null if start() was not called or failed to bind. The contexts are stopped
  // before the join, or run() might not return; the join is needed because destroying a joinable
  // std::thread terminates the process. Clients are locals of the test body and are already gone
  // by now.
  void TearDown() override {
    if (server_) server_->stop();
    work_.reset();
    io_.stop();
    loops_.stop();
    for (std::thread& t : threads_) t.join();
  }

  // Runs a coroutine on io_ and blocks the test thread for its result; an exception from the
  // coroutine is rethrown by get(). It needs the threads that start() creates.
  template <class T>
  T call(asio::awaitable<T> awaitable) {
    return asio::co_spawn(io_, std::move(awaitable), asio::use_future).get();
  }

  // Publishes as the server itself, with no client connection behind the message. The error value
  // lists the deliveries that failed.
  std::expected<void, std::vector<FailedDelivery>> route(std::string topic, QoS qos) {
    Message message;
    message.topic = std::move(topic);
    message.payload = codec::Payload(std::string_view("notice"));
    message.qos = qos;
    return call(context_->registry().route(Origin{Origin::Kind::system, {1, "system"}}, std::move(message)));
  }

  KickResult kick(std::string client_id, KickFlags flags = {false, false, true}) {
    return call(context_->registry().kick(Identity{1, std::move(client_id)}, flags));
  }

  // Connections parked on the loops now.
  std::size_t parked() {
    // Each lot is read on its own loop, so the count does not race with the connections there. The
    // loops are asked one after the other, so the sum is not a snapshot of a single instant.
    std::size_t n = 0;
    for (const LoopExecutor& loop : loops_.executors()) {
      n += asio::post(loop, asio::use_future([loop] { return net::ParkingLot::of(loop).size(); })).get();
    }
    return n;
  }

  asio::io_context io_;
  // Keeps run() from returning while io_ has nothing to do, for instance between starting the
  // threads and the first call().
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  Loops loops_{2};  // connections alternate between them
  std::vector<std::thread> threads_;
  std::shared_ptr<Context> context_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  unsigned short port_ = 0;
};

TEST_F(ServerTest, MalformedInputClosesOnlyItsConnection) {
  start();
  Client good(port_, Version::v3_1_1);
  ASSERT_EQ(good.connect("good").reason_code, ReasonCode::success);
  Client bad(port_, Version::v5);
  ASSERT_EQ(bad.connect("bad").reason_code, ReasonCode::success);
  Client garbage(port_, Version::v3_1_1);

  // The remaining length of 3 covers two length bytes and the 'a', while those length bytes
  // (0x0005) announce a topic of 5. The frame itself is complete, so the error comes up in
  // decoding its body.
  bad.send_raw({0x30, 0x03, 0x00, 0x05, 'a'});  // topic length past the packet's end
  EXPECT_EQ(bad.receive_as<codec::Disconnect>().reason_code, ReasonCode::malformed_packet);
  EXPECT_TRUE(bad.closed_by_server());
  // A remaining length has at most four bytes, and here the fourth still has its continuation bit
  // set. This client has not sent a CONNECT either, so no particular answer is expected, just the
  // close.
  garbage.send_raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF});  // not even a frame
  EXPECT_TRUE(garbage.closed_by_server());

  // A ping answered after both failures shows that the other connection is still being served.
  good.send(codec::Pingreq{});
  good.receive_as<codec::Pingresp>();
}

TEST_F(ServerTest, ProtocolViolationsEndTheConnection) {
  ListenerSettings settings;
  settings.max_packet_size = 128;
  start(settings);
  struct Case {
    std::string name;
    Bytes bytes;
    ReasonCode reason;
  };
  codec::Connect again;
  again.client_id = "again";
  Bytes second_connect;
  // A well-formed CONNECT: it is wrong solely because the client has already sent one by the time
  // it goes out.
  ASSERT_TRUE(codec::encode(again, Version::v5, second_connect).has_value());
  // The length bytes 0xC8 0x01 decode to 72 + 1 * 128 = 200. With the type byte and two length
  // bytes the whole packet is 203 bytes, hence the resize.
  Bytes too_large = {0x30, 0xC8, 0x01, 0x00, 0x01, 't'};  // 200 bytes announced, 128 allowed
  too_large.resize(203, 'x');
  // The last case is a complete SUBACK (0x90), a packet that a client may not send.
  for (const Case& c : {Case{"second_connect", second_connect, ReasonCode::protocol_error},  // [MQTT-3.1.0-2]
                        Case{"packet_too_large", too_large, ReasonCode::packet_too_large},
                        Case{"server_packet", {0x90, 0x04, 0x00, 0x01, 0x00, 0x00}, ReasonCode::protocol_error}}) {
    // A fresh connection for each case, since each violation ends the one it was sent on.
    Client client(port_, Version::v5);
    ASSERT_EQ(client.connect(c.name).reason_code, ReasonCode::success) << c.name;
    client.send_raw(c.bytes);
    EXPECT_EQ(client.receive_as<codec::Disconnect>().reason_code, c.reason) << c.name;
    EXPECT_TRUE(client.closed_by_server()) << c.name;
  }
}

TEST_F(ServerTest, KeepAliveIsEnforced) {
  start();
  Client client(port_, Version::v5);
  // A keep-alive of 1 s runs out after about 1.5 s, well within the 5 s that receive() waits. With
  // 4 s it would take 6 s and the client would time out first.
  ASSERT_EQ(client.connect("sleepy", true, 1).reason_code, ReasonCode::success);
  // Silent for 1.5 keep-alives: DISCONNECT Keep Alive timeout [MQTT-3.1.2-24].
  EXPECT_EQ(client.receive_as<codec::Disconnect>().reason_code, ReasonCode::keep_alive_timeout);
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitsAreClosedAtOnce) {
  ListenerSettings settings;
  settings.max_connections = 1;
  settings.handshake_timeout = std::chrono::seconds(1);
  start(settings);
  // Must connect before the next client, so that it holds the one permitted place although it
  // never gets past the handshake.
  Client silent(port_, Version::v3_1_1);  // never sends CONNECT
  Client refused(port_, Version::v3_1_1);
  EXPECT_TRUE(refused.closed_by_server()) << "over max_connections";
  EXPECT_TRUE(silent.closed_by_server()) << "handshake time-out";
  // With the silent one gone there is room again.
  Client admitted(port_, Version::v3_1_1);
  EXPECT_EQ(admitted.connect("admitted").reason_code, ReasonCode::success);
}

TEST_F(ServerTest, AuthenticationRefusalIsAnsweredAndCloses) {
  start();
  Client client(port_, Version::v3_1_1);
  codec::Connect c;
  c.client_id = "intruder";
  c.username = "user";
  c.password = "wrong";
  // The Recorder rejects the password "wrong" with bad_credentials, which reaches the client as
  // this code in the CONNACK before the close.
  EXPECT_EQ(client.connect(c).reason_code, ReasonCode::bad_user_name_or_password);
  EXPECT_TRUE(client.closed_by_server());
  // A refused client never ended an admitted connection.
  EXPECT_TRUE(recorder_->disconnected("intruder").empty());
}

TEST_F(ServerTest, RouteDeliversAtTheLowerQoS) {
  start();
  Client one(port_, Version::v5);
  ASSERT_EQ(one.connect("one").reason_code, ReasonCode::success);
  // Both filters match notices/u1 but grant different levels: the message of QoS 1 goes out at
  // min(1, 1) = 1 here and at min(1, 0) = 0 to the other client.
  ASSERT_EQ(one.subscribe("notices/+", QoS::at_least_once).reason_codes, std::vector{ReasonCode::granted_qos_1});
  Client zero(port_, Version::v3_1_1);
  ASSERT_EQ(zero.connect("zero").reason_code, ReasonCode::success);
  ASSERT_EQ(zero.subscribe("notices/#", QoS::at_most_once).reason_codes, std::vector{ReasonCode::granted_qos_0});

  ASSERT_TRUE(route("notices/u1", QoS::at_least_once).has_value());
  const codec::Publish at_one = one.receive_as<codec::Publish>();
  EXPECT_EQ(at_one.topic, "notices/u1");
  EXPECT_EQ(at_one.payload.view(), "notice");
  EXPECT_EQ(at_one.qos, QoS::at_least_once);
  EXPECT_FALSE(at_one.retain);
  // MQTT forbids packet id 0 for QoS 1, and the PUBACK below has to repeat the id received.
  EXPECT_NE(at_one.packet_id, 0);
  one.send(codec::Puback{at_one.packet_id, ReasonCode::success, {}});
  const codec::Publish at_zero = zero.receive_as<codec::Publish>();
  EXPECT_EQ(at_zero.qos, QoS::at_most_once);
  EXPECT_EQ(at_zero.payload.view(), "notice");

  // Having no subscriber is not an error, whereas a topic name containing a wildcard is.
  ASSERT_TRUE(route("nobody/listens", QoS::at_least_once).has_value());
  EXPECT_FALSE(route("bad/+/topic", QoS::at_least_once).has_value());
}

TEST_F(ServerTest, RouteReportsDeliveriesThatDidNotFit) {
  ListenerSettings settings;
  settings.max_inflight = 1;
  settings.max_queue_len = 2;
  start(settings);
  Client slow(port_, Version::v3_1_1);
  ASSERT_EQ(slow.connect("slow").reason_code, ReasonCode::success);
  slow.subscribe("n", QoS::at_least_once);
  // One in flight (never acknowledged), two queued, the fourth refused.
  ASSERT_TRUE(route("n", QoS::at_least_once).has_value());
  // Reading the message sends no PUBACK, as Client never acknowledges by itself. The single
  // in-flight place therefore stays taken and the following messages have to queue.
  slow.receive_as<codec::Publish>();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(route("n", QoS::at_least_once).has_value()) << i;
  auto fourth = route("n", QoS::at_least_once);
  ASSERT_FALSE(fourth.has_value());
  ASSERT_EQ(fourth.error().size(), 1u);
  EXPECT_EQ(fourth.error()[0].client_id, "slow");
}

TEST_F(ServerTest, KickClosesTheConnectionAndRaisesTheDisconnectHook) {
  start();
  EXPECT_EQ(kick("nobody"), KickResult::not_present);

  Client client(port_, Version::v5);
  ASSERT_EQ(client.connect("device").reason_code, ReasonCode::success);
  EXPECT_EQ(kick("device"), KickResult::kicked);
  EXPECT_EQ(client.receive_as<codec::Disconnect>().reason_code, ReasonCode::administrative_action);
  EXPECT_TRUE(client.closed_by_server());
  // The kick returns once the connection has ended, hook included.
  EXPECT_EQ(recorder_->disconnected("device"), recorder_->authenticated("device"));

  // A session that outlives its connection is found offline.
  Client keeper(port_, Version::v5);
  codec::Connect c;
  c.client_id = "keeper";
  // In MQTT 5 a session without an expiry interval ends with its connection, and the kick below
  // would find nothing.
  c.properties.session_expiry_interval = 600;
  ASSERT_EQ(keeper.connect(c).reason_code, ReasonCode::success);
  keeper.send(codec::Disconnect{});
  EXPECT_TRUE(keeper.closed_by_server());
  // The client can see the close before the hook has run, so the test waits for the hook before it
  // expects the session to be offline.
  ASSERT_TRUE(eventually([&] { return !recorder_->disconnected("keeper").empty(); }));
  // Differs from the default flags in the first member. The default kick after it finds nothing,
  // which shows that this one removed the session.
  EXPECT_EQ(kick("keeper", {true, false, true}), KickResult::offline);
  EXPECT_EQ(kick("keeper"), KickResult::not_present) << "clean start discarded the session";
}

TEST_F(ServerTest, TakeOverEndsTheOlderConnectionFirst) {
  start();
  Client first(port_, Version::v5);
  ASSERT_EQ(first.connect("same").reason_code, ReasonCode::success);
  Client second(port_, Version::v3_1_1);
  // Succeeds only once the first connection has ended. The first client's DISCONNECT waits in its
  // socket until it is read below; that client speaks version 5 because a 3.1.1 server has no
  // DISCONNECT to send.
  EXPECT_EQ(second.connect("same").reason_code, ReasonCode::success);
  EXPECT_EQ(first.receive_as<codec::Disconnect>().reason_code, ReasonCode::session_taken_over);  // [MQTT-3.1.4-3]
  EXPECT_TRUE(first.closed_by_server());

  const std::vector<ConnectionId> ids = recorder_->authenticated("same");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  // Only the first connection has ended, and it ended before the second was admitted.
  EXPECT_EQ(recorder_->disconnected("same"), std::vector<ConnectionId>{ids[0]});
  second.send(codec::Pingreq{});
  second.receive_as<codec::Pingresp>();
}

TEST_F(ServerTest, ConnectionsOnSeparateLoopsReachEachOther) {
  start();
  Client subscriber(port_, Version::v5);
  ASSERT_EQ(subscriber.connect("subscriber").reason_code, ReasonCode::success);
  subscriber.subscribe("news", QoS::at_least_once);
  Client publisher(port_, Version::v3_1_1);  // on the other loop
  ASSERT_EQ(publisher.connect("publisher").reason_code, ReasonCode::success);
  codec::Publish item;
  item.topic = "news";
  item.qos = QoS::at_least_once;
  // Each round reads both the PUBACK and the delivery before the next publication, so a failure
  // points at one message. The subscriber sends no PUBACKs, so its three deliveries remain
  // unacknowledged.
  for (std::uint16_t id = 1; id <= 3; ++id) {
    item.packet_id = id;
    publisher.send(item);
    EXPECT_EQ(publisher.receive_as<codec::Puback>().packet_id, id);
    EXPECT_EQ(subscriber.receive_as<codec::Publish>().topic, "news");
  }

  // A take-over across loops ends the older connection first.
  Client again(port_, Version::v3_1_1);
  EXPECT_EQ(again.connect("subscriber").reason_code, ReasonCode::success);
  EXPECT_EQ(subscriber.receive_as<codec::Disconnect>().reason_code, ReasonCode::session_taken_over);
  EXPECT_EQ(kick("publisher"), KickResult::kicked);
  EXPECT_TRUE(publisher.closed_by_server());
}

// A connection waits parked once admitted, after a second without input,
// and after input that ends a quiet spell; deliveries still reach it, its
// input still comes in, and a kick still ends it.
TEST_F(ServerTest, ParkedConnectionsAreServedAsAnyOther) {
  start();
  Client device(port_, Version::v5);
  ASSERT_EQ(device.connect("device").reason_code, ReasonCode::success);
  ASSERT_TRUE(eventually([&] { return parked() == 1; }));
  device.subscribe("news", QoS::at_least_once);  // takes it out of the lot
  // No waiting is needed: the SUBACK has been received, so the server has already taken the
  // connection out to handle the input.
  EXPECT_EQ(parked(), 0u);
  ASSERT_TRUE(eventually([&] { return parked() == 1; })) << "a quiet second parks it without input";
  device.send(codec::Pingreq{});
  device.receive_as<codec::Pingresp>();
  device.send(codec::Pingreq{});  // soon after: it stays in Asio
  device.receive_as<codec::Pingresp>();
  EXPECT_EQ(parked(), 0u);
  // Just over the one-second quiet limit, so that the next ping counts as input ending a quiet
  // spell.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  device.send(codec::Pingreq{});
  device.receive_as<codec::Pingresp>();
  ASSERT_TRUE(eventually([&] { return parked() == 1; })) << "input after a quiet spell parks it again";

  ASSERT_TRUE(route("news", QoS::at_least_once).has_value());
  const codec::Publish delivered = device.receive_as<codec::Publish>();
  EXPECT_EQ(delivered.topic, "news");
  device.send(codec::Puback{delivered.packet_id, ReasonCode::success, {}});
  codec::Publish own;
  own.topic = "news";
  own.qos = QoS::at_least_once;
  // The client chooses this id independently of the ids the server gives its own deliveries. The
  // two reads below also fix the order: first the PUBACK, then the client's own message coming
  // back through its subscription.
  own.packet_id = 7;
  device.send(own);
  EXPECT_EQ(device.receive_as<codec::Puback>().packet_id, 7);
  EXPECT_EQ(device.receive_as<codec::Publish>().topic, "news");

  Client quiet(port_, Version::v5);
  ASSERT_EQ(quiet.connect("quiet").reason_code, ReasonCode::success);
  // The first device is still connected and may or may not be parked at this point, so the count
  // is not fixed at 1.
  ASSERT_TRUE(eventually([&] { return parked() >= 1; }));
  EXPECT_EQ(kick("quiet"), KickResult::kicked);
  EXPECT_EQ(quiet.receive_as<codec::Disconnect>().reason_code, ReasonCode::administrative_action);
  EXPECT_TRUE(quiet.closed_by_server());
}

// Deliveries to a parked subscriber go out as the socket takes them; once its
// buffer is full, the rest waits for a write by Asio. Nothing is lost.
TEST_F(ServerTest, ParkedSubscriberGetsMoreThanItsSocketHolds) {
  start();
  Client sink(port_, Version::v3_1_1);
  ASSERT_EQ(sink.connect("sink").reason_code, ReasonCode::success);
  // QoS 0 needs no acknowledgements, which this client would not send, so the in-flight limit does
  // not hold the messages back.
  sink.subscribe("bulk", QoS::at_most_once);
  // Outlasts the quiet second, so that the ping after it leaves the connection parked when the
  // flood begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  sink.send(codec::Pingreq{});
  sink.receive_as<codec::Pingresp>();
  ASSERT_TRUE(eventually([&] { return parked() == 1; }));

  constexpr int count = 400;  // 25 MiB: far beyond the loopback socket buffers
  const std::string large(64 * 1024, 'x');
  // Nothing is read until everything has been routed, so the data must back up beyond the socket:
  // 400 * 65,536 = 26,214,400 bytes. The message is built here because route() in the fixture has
  // a fixed short payload.
  for (int i = 0; i < count; ++i) {
    Message message;
    message.topic = "bulk";
    message.payload = codec::Payload(std::string_view(large));
    ASSERT_TRUE(call(context_->registry().route(Origin{Origin::Kind::system, {1, "system"}}, std::move(message))));
  }
  for (int i = 0; i < count; ++i) ASSERT_EQ(sink.receive_as<codec::Publish>().payload.size(), large.size()) << i;
}

TEST_F(ServerTest, PersistentSessionKeepsSubscriptionsAndMessages) {
  start();
  {
    Client client(port_, Version::v3_1_1);
    EXPECT_FALSE(client.connect("durable", false).session_present);
    client.subscribe("inbox", QoS::at_least_once);
    client.send(codec::Disconnect{});
    EXPECT_TRUE(client.closed_by_server());
  }
  // The message must be routed after the connection has ended, so that it is stored in the session
  // rather than sent to a closing socket.
  ASSERT_TRUE(eventually([&] { return !recorder_->disconnected("durable").empty(); }));
  ASSERT_TRUE(route("inbox", QoS::at_least_once).has_value());

  Client again(port_, Version::v3_1_1);
  EXPECT_TRUE(again.connect("durable", false).session_present);  // [MQTT-3.2.2-2]
  // No new SUBSCRIBE was sent, so this delivery proves that both the subscription and the message
  // were kept.
  const codec::Publish queued = again.receive_as<codec::Publish>();
  EXPECT_EQ(queued.topic, "inbox");
  EXPECT_EQ(queued.qos, QoS::at_least_once);

  // Clean Session discards it [MQTT-3.1.2-6].
  again.send(codec::Disconnect{});
  EXPECT_TRUE(again.closed_by_server());
  Client fresh(port_, Version::v3_1_1);
  EXPECT_FALSE(fresh.connect("durable", true).session_present);
}

TEST_F(ServerTest, RefusedPublicationsReachNobody) {
  start();
  Client watcher(port_, Version::v3_1_1);
  ASSERT_EQ(watcher.connect("watcher").reason_code, ReasonCode::success);
  watcher.subscribe("#", QoS::at_least_once);
  Client v5(port_, Version::v5);
  ASSERT_EQ(v5.connect("v5").reason_code, ReasonCode::success);
  Client v3(port_, Version::v3_1_1);
  ASSERT_EQ(v3.connect("v3").reason_code, ReasonCode::success);

  codec::Publish refused;
  refused.topic = "forbidden/x";
  refused.qos = QoS::at_least_once;
  // Packet ids belong to a connection, so both publishers can use 1.
  refused.packet_id = 1;
  v5.send(refused);
  EXPECT_EQ(v5.receive_as<codec::Puback>().reason_code, ReasonCode::not_authorized);
  v3.send(refused);
  // A 3.1.1 PUBACK has no reason code, so the refusal cannot be told to the client and the
  // publication is acknowledged like an accepted one.
  EXPECT_EQ(v3.receive_as<codec::Puback>().reason_code, ReasonCode::success);

  codec::Publish allowed = refused;
  // Reuses packet id 1, which is free again after the PUBACK. Being sent after both refused
  // messages, this one acts as a marker: had either of them been let through, the watcher would
  // receive it first, so no timed wait for silence is needed.
  allowed.topic = "open/x";
  v3.send(allowed);
  v3.receive_as<codec::Puback>();
  // The first thing the watcher sees is the allowed one.
  EXPECT_EQ(watcher.receive_as<codec::Publish>().topic, "open/x");
}

}  // namespace
}  // namespace mqtt
