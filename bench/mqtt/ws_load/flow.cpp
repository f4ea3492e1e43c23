#include "ws_load/flow.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "clock.hpp"
#include "mqtt/codec/decode.hpp"
#include "mqtt/codec/encode.hpp"
#include "mqtt/codec/packets.hpp"
#include "proc.hpp"
#include "sequence.hpp"
#include "stamp.hpp"
#include "ws_load/link.hpp"
#include "ws_load/packet_splitter.hpp"

namespace zarnic::mqtt_ws_load {
namespace {

namespace asio = boost::asio;
namespace codec = mqtt::codec;
using boost::system::error_code;
using mqtt_load::now_ns;
using std::chrono::nanoseconds;

constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t setup_timeout_ns = 10'000 * ms;
// The longest a publisher waits for a wake-up that should have come: a
// backstop only.
constexpr std::uint64_t backstop_ns = 50 * ms;
// A QoS 0 publisher whose window has not moved for this long presumes the
// messages on their way lost and carries on.
constexpr std::uint64_t qos0_stall_ns = 500 * ms;
constexpr std::uint64_t goodbye_grace_ns = 1'000 * ms;
constexpr std::uint32_t max_packet_size = 2 * 1024 * 1024;
constexpr codec::Version version = codec::Version::v3_1_1;

using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                         Executor>;

// One io_context and the thread that runs it. Counters are the lane's own
// and read once its thread has ended, except `received`.
struct Lane {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<Executor>> work{io.get_executor()};
  std::thread thread;
  std::atomic<std::uint64_t> received{0};  // read while draining
  std::uint64_t received_in_window = 0;
  std::uint64_t misrouted = 0;
  std::uint64_t malformed = 0;
  std::uint64_t unexpected = 0;
};

struct Client {
  Client(Lane& l, Transport transport, std::string client_id)
      : lane(l), link(l.io.get_executor(), transport), splitter(max_packet_size), id(std::move(client_id)) {}

  Lane& lane;
  Link link;
  PacketSplitter splitter;
  std::string id;
  std::vector<std::uint8_t> out;  // the next write
  bool writing = false;           // a write is under way: no second one may start
};

struct Publisher {
  std::unique_ptr<Client> client;
  std::unique_ptr<Timer> wake;  // cancelled to wake the publisher when its window moves
  codec::Publish message;       // topic, QoS and the filler payload; the stamp is written per send
  // Written by the owning lane, read by the others and by the main thread.
  std::atomic<std::uint64_t> published{0};
  std::atomic<std::uint64_t> acknowledged{0};
  std::atomic<bool> waiting{false};  // asleep until a subscriber's progress wakes it
  // Owning lane only.
  std::uint64_t forgiven = 0;  // QoS 0: sequence numbers below it are no longer waited for
  std::uint64_t floor = 0;     // lowest delivered count when last looked at
  std::uint64_t moved_ns = 0;  // when that floor last rose
};

struct Subscriber {
  std::unique_ptr<Client> client;
  std::string filter;
  mqtt_load::SequenceTracker seen;      // owning lane only
  std::atomic<std::uint64_t> next{0};  // seen.next(), for the publisher's lane
};

struct Run {
  Run(const Options& o, std::size_t lane_count)
      : options(o), publishers(o.scenario == Scenario::fan_out ? 1 : o.clients), subscribers(o.clients) {
    for (std::size_t i = 0; i < lane_count; ++i) lanes.push_back(std::make_unique<Lane>());
  }

  const Options& options;
  std::vector<std::unique_ptr<Lane>> lanes;  // before the clients: they use its io_contexts
  std::vector<Publisher> publishers;
  std::vector<Subscriber> subscribers;
  std::vector<std::uint8_t> filler;  // the payload every message carries after its stamp
  std::uint64_t measure_start_ns = 0;
  std::uint64_t measure_end_ns = 0;
  std::atomic<std::size_t> ready{0};       // clients connected (and subscribed)
  std::atomic<std::size_t> publishing{0};  // publishers still sending
  std::atomic<bool> failed{false};
  std::atomic<bool> stopping{false};
  std::mutex failure_mutex;
  std::string failure;  // the first one

  void fail(std::string why) {
    std::lock_guard lock(failure_mutex);
    if (failure.empty()) failure = std::move(why);
    failed.store(true);
  }

  bool fan_out() const { return options.scenario == Scenario::fan_out; }
  std::size_t publisher_of(std::size_t subscriber) const { return fan_out() ? 0 : subscriber; }

  // The lowest count of publisher p's messages that all its subscribers
  // have seen or passed.
  std::uint64_t delivered_floor(std::size_t p) const {
    if (!fan_out()) return subscribers[p].next.load();
    std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
    for (const auto& subscriber : subscribers) lowest = std::min(lowest, subscriber.next.load());
    return lowest;
  }

  // True once no publisher sends any more and every message published has
  // been acknowledged (QoS 1) and has reached all its subscribers.
  bool all_delivered() const {
    if (publishing.load() != 0) return false;
    for (std::size_t p = 0; p < publishers.size(); ++p) {
      const std::uint64_t published = publishers[p].published.load();
      if (options.qos == 1 && publishers[p].acknowledged.load() < published) return false;
      if (delivered_floor(p) < published) return false;
    }
    return true;
  }

  std::uint64_t received() const {
    std::uint64_t total = 0;
    for (const auto& lane : lanes) total += lane->received.load(std::memory_order_relaxed);
    return total;
  }
};

// QoS 1 packet identifiers go round 1..65535 in publish order.
std::uint16_t packet_id_of(std::uint64_t sequence) { return static_cast<std::uint16_t>(sequence % 65535 + 1); }

// Writes the client's pending bytes; nothing once the run is stopping, when
// the goodbye may be the one writing.
asio::awaitable<error_code> send_out(Run& run, Client& c) {
  if (run.stopping.load()) {
    c.out.clear();
    co_return asio::error::operation_aborted;
  }
  c.writing = true;
  const error_code ec = co_await c.link.write(asio::buffer(c.out));
  c.writing = false;
  c.out.clear();
  co_return ec;
}

asio::awaitable<error_code> send(Run& run, Client& c, const codec::Packet& packet) {
  if (!codec::encode(packet, version, c.out)) co_return asio::error::invalid_argument;
  co_return co_await send_out(run, c);
}

// Reads once more from the link into the client's splitter.
asio::awaitable<error_code> read_more(Client& c) {
  const std::span<std::uint8_t> room = c.splitter.room();
  auto [ec, n] = co_await c.link.read_some(asio::buffer(room.data(), room.size()));
  if (!ec) c.splitter.commit(n);
  co_return ec;
}

// The next whole packet, decoded, reading as needed: the handshake's part.
asio::awaitable<std::expected<codec::Packet, std::string>> receive_one(Client& c) {
  for (;;) {
    auto raw = c.splitter.next();
    if (!raw) co_return std::unexpected("malformed stream: " + std::string(raw.error().message));
    if (*raw) {
      auto packet = codec::decode((*raw)->first_byte, (*raw)->body, version);
      if (!packet) co_return std::unexpected("malformed packet: " + std::string(packet.error().message));
      co_return std::move(*packet);
    }
    if (const error_code ec = co_await read_more(c)) co_return std::unexpected(ec.message());
  }
}

// Connects, upgrades for ws, sends CONNECT and, for a subscriber, SUBSCRIBE;
// an empty answer when the broker accepted both.
asio::awaitable<std::string> set_up(Run& run, Client& c, const std::string* filter) {
  if (std::string failed = co_await c.link.open(run.options.port); !failed.empty()) co_return failed;
  codec::Connect connect;
  connect.version = version;
  connect.clean_start = true;
  connect.keep_alive = 0;  // a QoS 0 subscriber sends nothing for the whole run
  connect.client_id = c.id;
  if (const error_code ec = co_await send(run, c, connect)) co_return "sending CONNECT: " + ec.message();
  auto connack = co_await receive_one(c);
  if (!connack) co_return "waiting for CONNACK: " + connack.error();
  const auto* accepted = std::get_if<codec::Connack>(&*connack);
  if (accepted == nullptr) co_return "the broker answered CONNECT with something else than CONNACK";
  if (accepted->reason_code != codec::ReasonCode::success) {
    co_return "the broker refused the connection: " + std::string(codec::reason_code_name(accepted->reason_code));
  }
  if (filter == nullptr) co_return std::string();

  const auto qos = static_cast<codec::QoS>(run.options.qos);
  codec::Subscribe subscribe;
  subscribe.packet_id = 1;
  subscribe.subscriptions.push_back(codec::Subscription{*filter, codec::SubscriptionOptions{.qos = qos}});
  if (const error_code ec = co_await send(run, c, subscribe)) co_return "sending SUBSCRIBE: " + ec.message();
  auto suback = co_await receive_one(c);
  if (!suback) co_return "waiting for SUBACK: " + suback.error();
  const auto* granted = std::get_if<codec::Suback>(&*suback);
  if (granted == nullptr || granted->packet_id != 1 || granted->reason_codes.size() != 1) {
    co_return "the broker answered SUBSCRIBE with something else than its SUBACK";
  }
  if (static_cast<int>(granted->reason_codes[0]) != run.options.qos) {
    co_return "asked for QoS " + std::to_string(run.options.qos) + " and was granted " +
        std::string(codec::reason_code_name(granted->reason_codes[0]));
  }
  co_return std::string();
}

// Says why a client's link ended, unless the run is ending anyway.
void lost(Run& run, Client& c, std::string_view what) {
  if (!run.stopping.load()) run.fail("client " + c.id + " lost its connection: " + std::string(what));
  c.link.close();
}

// Wakes publisher p if it sleeps waiting for its window to move.
void wake_publisher(Run& run, std::size_t p) {
  Publisher& publisher = run.publishers[p];
  if (!publisher.waiting.load() || !publisher.waiting.exchange(false)) return;
  asio::post(publisher.wake->get_executor(), [&publisher] { publisher.wake->cancel(); });
}

// Checks one packet a subscriber received; true when it is a due message.
// A QoS 1 PUBLISH is acknowledged whatever it holds, as any client would.
bool take_delivery(Run& run, std::size_t s, const RawPacket& raw) {
  Subscriber& subscriber = run.subscribers[s];
  Lane& lane = subscriber.client->lane;
  if (static_cast<codec::PacketType>(raw.first_byte >> 4) != codec::PacketType::publish) {
    ++lane.unexpected;
    return false;
  }
  auto decoded = codec::decode(raw.first_byte, raw.body, version);
  if (!decoded) {
    ++lane.malformed;
    return false;
  }
  const auto& message = std::get<codec::Publish>(*decoded);
  if (message.qos == codec::QoS::at_least_once) {
    codec::Puback ack;
    ack.packet_id = message.packet_id;
    (void)codec::encode(ack, version, subscriber.client->out);
  }
  const std::span<const std::uint8_t> payload = message.payload.bytes();
  const auto stamp = mqtt_load::read_stamp(std::as_bytes(payload));
  const std::vector<std::uint8_t>& filler = run.filler;
  if (!stamp || payload.size() != filler.size() || static_cast<int>(message.qos) != run.options.qos ||
      std::memcmp(payload.data() + mqtt_load::stamp_size, filler.data() + mqtt_load::stamp_size,
                  payload.size() - mqtt_load::stamp_size) != 0) {
    ++lane.malformed;
    return false;
  }
  if (stamp->publisher != run.publisher_of(s) || message.topic != subscriber.filter) {
    ++lane.misrouted;
    return false;
  }
  subscriber.seen.record(stamp->sequence);
  return true;
}

// A subscriber's receiving side: checks and counts deliveries, acknowledges
// QoS 1 ones after each read in one write, and wakes the publisher.
asio::awaitable<void> receive_deliveries(Run& run, std::size_t s) {
  Subscriber& subscriber = run.subscribers[s];
  Client& c = *subscriber.client;
  Lane& lane = c.lane;
  for (;;) {
    if (const error_code ec = co_await read_more(c)) co_return lost(run, c, ec.message());
    const std::uint64_t now = now_ns();
    std::uint64_t due = 0;
    for (;;) {
      auto raw = c.splitter.next();
      if (!raw) co_return lost(run, c, "malformed stream: " + std::string(raw.error().message));
      if (!*raw) break;
      if (take_delivery(run, s, **raw)) ++due;
    }
    if (due != 0) {
      lane.received.fetch_add(due, std::memory_order_relaxed);
      if (now >= run.measure_start_ns && now < run.measure_end_ns) lane.received_in_window += due;
      subscriber.next.store(subscriber.seen.next());
      wake_publisher(run, run.publisher_of(s));
    }
    if (!c.out.empty()) {
      if (const error_code ec = co_await send_out(run, c)) co_return lost(run, c, ec.message());
    }
  }
}

// A publisher's receiving side: PUBACKs, each for the publish due next.
asio::awaitable<void> receive_acks(Run& run, std::size_t p) {
  Publisher& publisher = run.publishers[p];
  Client& c = *publisher.client;
  for (;;) {
    if (const error_code ec = co_await read_more(c)) co_return lost(run, c, ec.message());
    for (;;) {
      auto raw = c.splitter.next();
      if (!raw) co_return lost(run, c, "malformed stream: " + std::string(raw.error().message));
      if (!*raw) break;
      const auto packet = codec::decode((*raw)->first_byte, (*raw)->body, version);
      const auto* ack = packet ? std::get_if<codec::Puback>(&*packet) : nullptr;
      const std::uint64_t acknowledged = publisher.acknowledged.load(std::memory_order_relaxed);
      if (ack == nullptr || acknowledged >= publisher.published.load() ||
          ack->packet_id != packet_id_of(acknowledged)) {
        ++c.lane.unexpected;
        continue;
      }
      publisher.acknowledged.store(acknowledged + 1);
    }
  }
}

// How many more messages publisher p may send now.
std::uint64_t window_room(Run& run, std::size_t p, std::uint64_t now) {
  Publisher& publisher = run.publishers[p];
  const std::uint64_t floor = run.delivered_floor(p);
  if (floor > publisher.floor || publisher.moved_ns == 0) {
    publisher.floor = floor;
    publisher.moved_ns = now;
  }
  std::uint64_t settled = std::max(floor, publisher.forgiven);
  const std::uint64_t published = publisher.published.load(std::memory_order_relaxed);
  const std::uint64_t window = run.options.window;
  if (published - settled >= window && run.options.qos == 0 && now - publisher.moved_ns > qos0_stall_ns) {
    publisher.forgiven = published;
    publisher.moved_ns = now;
    settled = published;
  }
  return published - settled >= window ? 0 : window - (published - settled);
}

// Appends one PUBLISH with its stamp to the publisher's next write.
void append_publish(Run& run, std::size_t p, std::uint64_t sequence, std::uint64_t now) {
  Publisher& publisher = run.publishers[p];
  std::vector<std::uint8_t>& out = publisher.client->out;
  if (run.options.qos == 1) publisher.message.packet_id = packet_id_of(sequence);
  (void)codec::encode_publish_head(publisher.message, version, out);
  const std::size_t at = out.size();
  out.insert(out.end(), run.filler.begin(), run.filler.end());
  mqtt_load::write_stamp(std::as_writable_bytes(std::span(out).subspan(at)),
                         mqtt_load::Stamp{static_cast<std::uint32_t>(p), sequence, now});
}

// Publishes until the measured window ends: whatever the window has room
// for goes out in one write, then the publisher sleeps until a subscriber's
// progress wakes it.
asio::awaitable<void> drive(Run& run, std::size_t p) {
  Publisher& publisher = run.publishers[p];
  Client& c = *publisher.client;
  while (!run.failed.load() && !run.stopping.load()) {
    std::uint64_t now = now_ns();
    if (now >= run.measure_end_ns) break;
    std::uint64_t room = window_room(run, p, now);
    if (room == 0) {
      // Ask to be woken, then look once more, so that progress made in
      // between is not slept through.
      publisher.waiting.store(true);
      room = window_room(run, p, now_ns());
      if (room == 0) {
        const std::uint64_t sleep_ns = std::min(backstop_ns, run.measure_end_ns - std::min(run.measure_end_ns, now));
        publisher.wake->expires_after(nanoseconds(sleep_ns));
        co_await publisher.wake->async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      publisher.waiting.store(false);
    }
    const std::uint64_t published = publisher.published.load(std::memory_order_relaxed);
    for (std::uint64_t i = 0; i < room; ++i) append_publish(run, p, published + i, now);
    publisher.published.store(published + room);
    if (const error_code ec = co_await send_out(run, c)) {
      lost(run, c, ec.message());
      break;
    }
  }
  run.publishing.fetch_sub(1);
}

// Connects a client and then runs its receiving side.
asio::awaitable<void> session(Run& run, bool is_publisher, std::size_t index) {
  Client& c = is_publisher ? *run.publishers[index].client : *run.subscribers[index].client;
  const std::string* filter = is_publisher ? nullptr : &run.subscribers[index].filter;
  if (std::string failed = co_await set_up(run, c, filter); !failed.empty()) {
    run.fail("client " + c.id + ": " + failed);
    c.link.close();
    co_return;
  }
  run.ready.fetch_add(1);
  if (is_publisher) {
    co_await receive_acks(run, index);
  } else {
    co_await receive_deliveries(run, index);
  }
}

// DISCONNECT unless a write is under way, then an end to sending; the
// receiving side ends when the broker closes.
asio::awaitable<void> say_goodbye(Client& c) {
  if (!c.writing) {
    c.writing = true;
    std::vector<std::uint8_t> disconnect;
    (void)codec::encode(codec::Disconnect{}, version, disconnect);
    if (const error_code ec = co_await c.link.write(asio::buffer(disconnect)); ec) c.link.close();
  }
}

template <typename Each>
void for_each_client(Run& run, Each each) {
  for (auto& publisher : run.publishers) each(*publisher.client, publisher.wake.get());
  for (auto& subscriber : run.subscribers) each(*subscriber.client, nullptr);
}

bool lanes_idle(const Run& run) {
  return std::all_of(run.lanes.begin(), run.lanes.end(), [](const auto& lane) { return lane->io.stopped(); });
}

// Says goodbye on every link, lets the lanes run out of work, closing what
// is left after a grace period, and joins their threads.
void shut_down(Run& run) {
  run.stopping.store(true);
  for_each_client(run, [&run](Client& c, Timer* wake) {
    asio::post(c.lane.io, [&run, &c, wake] {
      if (wake != nullptr) wake->cancel();
      if (!run.failed.load()) asio::co_spawn(c.lane.io, say_goodbye(c), asio::detached);
      else c.link.close();
    });
  });
  for (auto& lane : run.lanes) lane->work.reset();
  const std::uint64_t deadline = now_ns() + goodbye_grace_ns;
  while (!lanes_idle(run) && now_ns() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!lanes_idle(run)) {
    for_each_client(run, [](Client& c, Timer*) { asio::post(c.lane.io, [&c] { c.link.close(); }); });
  }
  for (auto& lane : run.lanes) {
    if (lane->thread.joinable()) lane->thread.join();
  }
}

FlowResult tally(const Run& run) {
  FlowResult result;
  result.window_s = static_cast<double>(run.measure_end_ns - run.measure_start_ns) / 1e9;
  std::uint64_t in_window = 0;
  for (const auto& lane : run.lanes) {
    in_window += lane->received_in_window;
    result.misrouted += lane->misrouted;
    result.malformed += lane->malformed;
    result.unexpected += lane->unexpected;
  }
  result.messages_per_s = static_cast<double>(in_window) / result.window_s;
  for (const auto& publisher : run.publishers) {
    result.published += publisher.published.load();
    result.acknowledged += publisher.acknowledged.load();
  }
  for (std::size_t s = 0; s < run.subscribers.size(); ++s) {
    const std::uint64_t published = run.publishers[run.publisher_of(s)].published.load();
    const mqtt_load::SequenceTracker& seen = run.subscribers[s].seen;
    result.expected += published;
    result.received += seen.received();
    result.lost += published - std::min(published, seen.received());
    result.out_of_order += seen.out_of_order();
  }
  return result;
}

// Waits until `done` or a failure, up to `deadline`; false on failure.
template <typename Done>
bool wait_until(const Run& run, std::uint64_t deadline, Done done) {
  while (!done() && !run.failed.load() && now_ns() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return !run.failed.load();
}

}  // namespace

std::expected<FlowResult, std::string> run_flow(const Options& options) {
  Run run(options, std::clamp<std::size_t>(options.threads, 1, options.clients));
  const std::string prefix = "ws-load/" + std::to_string(getpid()) + "/";
  const std::string client_prefix = "ws-load-" + std::to_string(getpid()) + "-";
  run.filler.resize(options.payload);
  for (std::size_t i = 0; i < run.filler.size(); ++i) run.filler[i] = static_cast<std::uint8_t>((i * 131 + 7) & 0xff);
  const codec::Payload filler(run.filler);
  // A pair shares a lane, so that its window moves without crossing threads.
  const auto lane_of = [&run](std::size_t i) -> Lane& { return *run.lanes[i % run.lanes.size()]; };
  for (std::size_t p = 0; p < run.publishers.size(); ++p) {
    Publisher& publisher = run.publishers[p];
    Lane& lane = lane_of(p);
    publisher.client = std::make_unique<Client>(lane, options.transport, client_prefix + "p" + std::to_string(p));
    publisher.wake = std::make_unique<Timer>(lane.io.get_executor());
    publisher.message.topic = run.fan_out() ? prefix + "out" : prefix + std::to_string(p);
    publisher.message.payload = filler;
    publisher.message.qos = static_cast<codec::QoS>(options.qos);
  }
  for (std::size_t s = 0; s < run.subscribers.size(); ++s) {
    Subscriber& subscriber = run.subscribers[s];
    subscriber.client = std::make_unique<Client>(lane_of(s), options.transport, client_prefix + "s" + std::to_string(s));
    subscriber.filter = run.publishers[run.publisher_of(s)].message.topic;
  }

  for (auto& lane : run.lanes) lane->thread = std::thread([&io = lane->io] { io.run(); });
  for (std::size_t p = 0; p < run.publishers.size(); ++p) {
    asio::co_spawn(run.publishers[p].client->lane.io, session(run, true, p), asio::detached);
  }
  for (std::size_t s = 0; s < run.subscribers.size(); ++s) {
    asio::co_spawn(run.subscribers[s].client->lane.io, session(run, false, s), asio::detached);
  }
  const std::size_t clients = run.publishers.size() + run.subscribers.size();
  const bool set_up = wait_until(run, now_ns() + setup_timeout_ns, [&] { return run.ready.load() == clients; });
  if (!set_up || run.ready.load() != clients) {
    if (!run.failed.load()) run.fail("timed out waiting for the clients to connect and subscribe");
    shut_down(run);
    return std::unexpected(run.failure);
  }

  const std::uint64_t start = now_ns();
  run.measure_start_ns = start + static_cast<std::uint64_t>(options.warmup_s * 1e9);
  run.measure_end_ns = run.measure_start_ns + static_cast<std::uint64_t>(options.duration_s * 1e9);
  run.publishing.store(run.publishers.size());
  for (std::size_t p = 0; p < run.publishers.size(); ++p) {
    asio::co_spawn(run.publishers[p].client->lane.io, drive(run, p), asio::detached);
  }

  // CPU use is sampled over the measured window by this otherwise idle thread.
  std::this_thread::sleep_for(nanoseconds(run.measure_start_ns - std::min(run.measure_start_ns, now_ns())));
  const double tool_start = mqtt_load::own_cpu_seconds();
  const auto broker_start = options.broker_pid != 0 ? mqtt_load::read_cpu_seconds(options.broker_pid) : std::nullopt;
  const std::uint64_t sampled_from = now_ns();
  std::this_thread::sleep_for(nanoseconds(run.measure_end_ns - std::min(run.measure_end_ns, now_ns())));
  const double sampled_s = static_cast<double>(now_ns() - sampled_from) / 1e9;
  const double tool_cpu = (mqtt_load::own_cpu_seconds() - tool_start) / sampled_s;
  std::optional<double> broker_cpu;
  if (broker_start) {
    if (const auto end = mqtt_load::read_cpu_seconds(options.broker_pid)) broker_cpu = (*end - *broker_start) / sampled_s;
  }

  // QoS 0 messages may have been dropped, so waiting ends once arrivals
  // stop; QoS 1 ones must all come, and a time-out leaves the loss to the
  // tally.
  const std::uint64_t drain_deadline = now_ns() + (options.qos == 1 ? 10'000 : 2'000) * ms;
  std::uint64_t last_count = run.received();
  std::uint64_t last_arrival_ns = now_ns();
  const bool drained = wait_until(run, drain_deadline, [&] {
    if (run.all_delivered()) return true;
    if (options.qos == 1) return false;
    const std::uint64_t count = run.received();
    const std::uint64_t now = now_ns();
    if (count != last_count) {
      last_count = count;
      last_arrival_ns = now;
    }
    return now - last_arrival_ns > 300 * ms;
  });
  shut_down(run);
  if (!drained) return std::unexpected(run.failure);
  FlowResult result = tally(run);
  result.tool_cpu = tool_cpu;
  result.broker_cpu = broker_cpu;
  return result;
}

}  // namespace zarnic::mqtt_ws_load
