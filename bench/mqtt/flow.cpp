/*
 * Drives MQTT traffic through a broker from one process and measures throughput, latency, loss and
 * CPU use. run_flow builds a shared Run, sets up its lanes one after another on the calling
 * thread, then gives each lane a thread that publishes until measure_end_ns and drains. Sequence
 * numbers close the loop: on_message feeds a tracker and copies its progress into an atomic, which
 * fill_windows reads through delivered_floor to decide how much more to send. The lanes' own
 * counters are plain fields, so tally, write_samples and disconnect come after the threads are
 * joined.
 */
#include "flow.hpp"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_set.hpp"
#include "clock.hpp"
#include "pacer.hpp"
#include "percentile.hpp"
#include "proc.hpp"
#include "sequence.hpp"
#include "stamp.hpp"

namespace zarnic::mqtt_load {
namespace {

using std::chrono::nanoseconds;

constexpr std::uint64_t ms = 1'000'000;
// Bounds each wait in set_up separately: a lane may spend up to 10 s on its CONNACKs and another
// 10 s on its SUBACKs.
constexpr std::uint64_t setup_timeout_ns = 10'000 * ms;
constexpr std::uint64_t keep_alive_every_ns = 1'000 * ms;
// The longest a lane sleeps when nothing tells it to wake: a backstop only.
constexpr std::uint64_t idle_poll_ns = 50 * ms;
// A QoS 0 publisher whose window has not moved for this long presumes the
// messages on their way lost and carries on.
constexpr std::uint64_t qos0_stall_ns = 500 * ms;

// Which clients exist, who hears whom, and which lane (polling thread) owns
// each client. Publishers and subscribers are numbered separately.
struct Topology {
  Scenario scenario;
  std::size_t publishers;
  std::size_t subscribers;
  std::size_t lanes;

  // Starts from equal numbers on both sides, then cuts the single-ended side to one: fan-in with 8
  // clients gives 8 publishers and 1 subscriber.
  static Topology of(const Options& options) {
    Topology t{options.scenario, options.clients, options.clients, 1};
    if (t.scenario == Scenario::fan_in) t.subscribers = 1;
    if (t.scenario == Scenario::fan_out) t.publishers = 1;
    // More lanes than clients on the larger side would leave some with nothing to own, so 8
    // publishers and 16 threads give 8 lanes, while 4 threads give 4.
    t.lanes = std::clamp<std::size_t>(options.threads, 1, std::max(t.publishers, t.subscribers));
    return t;
  }

  // on_message uses this to spot stray messages and tally to count due deliveries, so it must
  // agree with the topics and filters chosen in run_flow.
  bool routes_to(std::size_t publisher, std::size_t subscriber) const {
    switch (scenario) {
      case Scenario::fan_in: return subscriber == 0;
      case Scenario::fan_out: return publisher == 0;
      default: return publisher == subscriber;
    }
  }
  // The tracker a subscriber keeps for a publisher: one per publisher in
  // fan-in, a single one otherwise.
  std::size_t slot_of(std::size_t publisher) const { return scenario == Scenario::fan_in ? publisher : 0; }
  // Sizes both Subscriber::seen and Subscriber::next, so slot_of has to stay below it for a valid
  // publisher.
  std::size_t slots() const { return scenario == Scenario::fan_in ? publishers : 1; }
  // A pair shares a lane, so its window moves without crossing threads.
  std::size_t lane_of_publisher(std::size_t p) const { return scenario == Scenario::fan_out ? 0 : p % lanes; }
  // With 4 lanes, pair 6 has both its ends on lane 2. In fan-in the one subscriber sits on lane 0
  // while the publishers are spread out, so its lane may have to wake others.
  std::size_t lane_of_subscriber(std::size_t s) const { return scenario == Scenario::fan_in ? 0 : s % lanes; }
};

// Holds atomics, so it can be neither copied nor moved; Run therefore builds the vector at its
// final size.
struct Publisher {
  std::string topic;
  // Written by the owning lane, read by others while draining.
  std::atomic<std::uint64_t> published{0};
  // Raised by on_publish under QoS 1 only, so it stays 0 in a QoS 0 run.
  std::atomic<std::uint64_t> acknowledged{0};
  // Owning lane only.
  std::uint64_t forgiven = 0;  // QoS 0: sequence numbers below it are no longer waited for
  std::uint64_t floor = 0;     // lowest delivered count when last looked at
  // 0 means not looked at yet, which makes fill_windows start the stall clock at its first look.
  std::uint64_t moved_ns = 0;  // when that floor last rose
};

// While the threads run, a tracker is touched by the owning lane alone. on_message copies its
// progress into the atomic beside it, and other lanes read that copy, not the tracker.
struct Subscriber {
  std::string filter;
  std::vector<SequenceTracker> seen;                  // owning lane only
  std::unique_ptr<std::atomic<std::uint64_t>[]> next;  // seen[i].next(), for the publishers' lanes
};

class Lane;

// Everything the lanes share. Times are fixed before the lanes start.
struct Run {
  // Held by reference, so the caller's Options must outlive the run.
  const Options& options;
  Topology topology;
  std::vector<Publisher> publishers;
  std::vector<Subscriber> subscribers;
  // Held by pointer because a Lane cannot move: it has an atomic member and hands its own address
  // to its ClientSet.
  std::vector<std::unique_ptr<Lane>> lanes;
  std::vector<std::byte> filler;  // the payload every message carries after its stamp
  std::uint64_t measure_start_ns = 0;
  std::uint64_t measure_end_ns = 0;
  // Set to the number of lanes before the threads start. Once it is 0 the published counts are
  // final.
  std::atomic<std::size_t> lanes_publishing{0};
  std::atomic<bool> failed{false};

  Run(const Options& o, Topology t) : options(o), topology(t), publishers(t.publishers), subscribers(t.subscribers) {}

  // Gives the progress of a publisher's slowest subscriber: in fan-out with subscribers at 7, 9
  // and 5 the result is 5, so one slow subscriber holds back the window. It reads only atomics and
  // fixed data, so a lane may call it for clients it does not own.
  std::uint64_t delivered_floor(std::size_t p) const {
    if (topology.scenario == Scenario::fan_out) {
      std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
      for (const auto& subscriber : subscribers) lowest = std::min(lowest, subscriber.next[0].load());
      return lowest;
    }
    const std::size_t s = topology.scenario == Scenario::fan_in ? 0 : p;
    return subscribers[s].next[topology.slot_of(p)].load();
  }

  // True once no lane publishes any more and every message published has
  // been acknowledged (QoS 1) and has reached all its subscribers.
  bool all_delivered() const {
    // Has to come first: while a lane still publishes, a count could grow after it was compared.
    if (lanes_publishing.load() != 0) return false;
    for (std::size_t p = 0; p < publishers.size(); ++p) {
      const std::uint64_t published = publishers[p].published.load();
      if (options.qos == 1 && publishers[p].acknowledged.load() < published) return false;
      if (delivered_floor(p) < published) return false;
    }
    return true;
  }
};

// One polling thread's share of the clients.
class Lane final : public ClientEvents {
 public:
  // The order of owned_ fixes the client indexes: set_up adds as many clients in this order, and
  // the callbacks look a client up by its index.
  Lane(Run& run, std::size_t index) : run_(run), index_(index), clients_(*this, run.options.protocol, run.options.keepalive_s, run.options.ca_file) {
    for (std::size_t p = 0; p < run.topology.publishers; ++p) {
      if (run.topology.lane_of_publisher(p) == index) owned_.push_back({true, p});
    }
    for (std::size_t s = 0; s < run.topology.subscribers; ++s) {
      if (run.topology.lane_of_subscriber(s) == index) owned_.push_back({false, s});
    }
    for (const auto& client : owned_) {
      if (client.publisher) publishers_.push_back(client.id);
    }
    wake_lanes_.assign(run.topology.lanes, false);
  }

  // Connects and subscribes this lane's clients; runs before the lanes start.
  std::expected<void, std::string> set_up() {
    // The pid keeps runs on one machine apart and the lane index keeps lanes apart; an MQTT broker
    // closes the older connection when a client id is used twice.
    const std::string prefix = "mqtt-load-" + std::to_string(getpid()) + "-" + std::to_string(index_) + "-";
    // Publishers take the first credentials, subscribers the ones after.
    std::vector<Credential> credentials;
    if (!run_.options.credentials.empty()) {
      for (const auto& client : owned_) {
        // With 8 fan-in publishers the subscriber uses entry 8, the ninth. run_flow has already
        // checked that the list is long enough.
        const std::size_t line = client.publisher ? client.id : run_.topology.publishers + client.id;
        credentials.push_back(run_.options.credentials[line]);
      }
    }
    if (auto added = clients_.add(owned_.size(), prefix, credentials); !added) return added;
    for (std::size_t c = 0; c < owned_.size(); ++c) {
      if (auto connected = clients_.connect(c, run_.options.port); !connected) return connected;
    }
    if (auto all = wait_for([&] { return connected_ == owned_.size(); }, "CONNACKs"); !all) return all;
    std::size_t subscribing = 0;
    for (std::size_t c = 0; c < owned_.size(); ++c) {
      if (owned_[c].publisher) continue;
      auto subscribed = clients_.subscribe(c, run_.subscribers[owned_[c].id].filter, run_.options.qos);
      if (!subscribed) return subscribed;
      ++subscribing;
    }
    // Waiting for the SUBACKs matters because run_flow starts the publishing threads right after
    // the set-up: a message sent before its subscription existed would count as lost.
    return wait_for([&] { return subscribed_ == subscribing; }, "SUBACKs");
  }

  // Publishes until the measured window ends, then keeps receiving until
  // everything has arrived. Runs on the lane's own thread.
  void drive_and_drain() {
    auto driven = drive();
    // Done even when drive failed, so that all_delivered in the other lanes does not wait for this
    // one.
    run_.lanes_publishing.fetch_sub(1);
    if (driven) driven = drain();
    if (!driven) {
      failure_ = driven.error();
      run_.failed.store(true);
      // The others may be asleep in a poll; waking them lets poll_once see the flag without
      // waiting for its timeout.
      for (auto& lane : run_.lanes) lane->clients_.wake();
    }
  }

  // Sends DISCONNECT on every client and waits briefly for them to go.
  void disconnect() {
    // Set before the DISCONNECTs go out, so that on_disconnect takes the closings as wanted and
    // records no failure.
    stopping_ = true;
    clients_.disconnect_all();
    const std::uint64_t deadline = now_ns() + 500 * ms;
    for (std::uint64_t now = now_ns(); now < deadline && disconnected_ < owned_.size(); now = now_ns()) {
      if (!clients_.poll(nanoseconds(std::min<std::uint64_t>(deadline - now, 20 * ms)))) break;
    }
  }

  const std::string& failure() const { return failure_; }
  std::uint64_t received() const { return received_; }
  std::uint64_t received_in_window() const { return received_in_window_; }
  std::uint64_t misrouted() const { return misrouted_; }
  std::uint64_t malformed() const { return malformed_; }
  const std::vector<std::uint64_t>& latencies_ns() const { return latencies_ns_; }
  // When each latency's message was sent, in the same order.
  const std::vector<std::uint64_t>& sent_ns() const { return sent_ns_; }
  std::uint64_t skipped_sends() const { return pacer_.skipped(); }
  void wake() { clients_.wake(); }

 private:
  // The flag decides whether id is a publisher or a subscriber number, so a lane that owns a pair
  // has the same id twice.
  struct Owned {
    bool publisher;
    std::size_t id;
  };

  // A callback has no way to return an error, so a refusal is left in failure_ for wait_for or
  // poll_once to pick up.
  void on_connect(std::size_t client, int reason) override {
    if (reason != 0) {
      failure_ = "the broker refused client " + std::to_string(client) + ": " + mosquitto_connack_string(reason);
      return;
    }
    ++connected_;
  }

  void on_subscribe(std::size_t client, int granted_qos) override {
    // With a lower grant the broker would deliver at that lower QoS, and on_message would count
    // such messages as malformed.
    if (granted_qos != run_.options.qos) {
      failure_ = "client " + std::to_string(client) + " asked for QoS " + std::to_string(run_.options.qos) +
                 " and was granted " + std::to_string(granted_qos);
      return;
    }
    ++subscribed_;
  }

  // Sorts out messages to the wrong kind of client, then damaged payloads, then wrong routes. Only
  // a message that passes these checks reaches a tracker, so a stray or damaged one does not open
  // a publisher's window.
  void on_message(std::size_t client, const mosquitto_message& message) override {
    // Read before the checks, so that their cost is not added to the latency.
    const std::uint64_t now = now_ns();
    // Publisher clients do not subscribe to anything, so a message to one is a stray.
    if (owned_[client].publisher) {
      ++misrouted_;
      return;
    }
    const std::size_t s = owned_[client].id;
    const std::span<const std::byte> payload(static_cast<const std::byte*>(message.payload),
                                             static_cast<std::size_t>(std::max(message.payloadlen, 0)));
    const auto stamp = read_stamp(payload);
    const auto& filler = run_.filler;
    // The order matters: memcmp takes its length from the payload and reads as much from the
    // filler, so the sizes must have been found equal first.
    if (!stamp || payload.size() != filler.size() || message.qos != run_.options.qos ||
        std::memcmp(payload.data() + stamp_size, filler.data() + stamp_size, payload.size() - stamp_size) != 0) {
      ++malformed_;
      return;
    }
    const std::size_t p = stamp->publisher;
    // The publisher number comes out of the payload, so its range is checked before it selects a
    // slot.
    if (p >= run_.publishers.size() || !run_.topology.routes_to(p, s)) {
      ++misrouted_;
      return;
    }
    const std::size_t slot = run_.topology.slot_of(p);
    Subscriber& subscriber = run_.subscribers[s];
    subscriber.seen[slot].record(stamp->sequence);
    // Stored before poll_once can wake the publisher's lane, so a woken lane finds the new value.
    // The default sequentially consistent order is needed together with waiting_: either the
    // delivering side sees the flag, or the second look in drive sees this progress.
    subscriber.next[slot].store(subscriber.seen[slot].next());
    const std::size_t owner = run_.topology.lane_of_publisher(p);
    // Only noted here, so that one poll causes at most one wake-up per lane, however many messages
    // it brought. A publisher on this same lane needs none, as drive refills its windows after the
    // poll.
    if (owner != index_) wake_lanes_[owner] = true;

    ++received_;
    last_arrival_ns_ = now;
    // Throughput goes by arrival time, the latency below by send time. A message sent inside the
    // window but received while draining still gives a sample, so slow ones are not cut off.
    if (now >= run_.measure_start_ns && now < run_.measure_end_ns) ++received_in_window_;
    if (run_.options.scenario == Scenario::latency && stamp->sent_ns >= run_.measure_start_ns &&
        stamp->sent_ns < run_.measure_end_ns) {
      latencies_ns_.push_back(now - stamp->sent_ns);
      sent_ns_.push_back(stamp->sent_ns);
    }
  }

  // libmosquitto reports a QoS 0 message once it is sent and a QoS 1 message once its PUBACK is
  // in, so only the latter counts as acknowledged.
  void on_publish(std::size_t client, int) override {
    if (run_.options.qos == 1 && owned_[client].publisher) run_.publishers[owned_[client].id].acknowledged.fetch_add(1);
  }

  void on_disconnect(std::size_t client, int reason) override {
    ++disconnected_;
    // A failure already recorded is kept, so the first cause is the one reported.
    if (stopping_ || !failure_.empty()) return;
    failure_ = "client " + std::to_string(client) + " lost its connection: " + mosquitto_reason_string(reason);
  }

  // Polls once, then wakes the lanes whose publishers this poll made room for.
  std::expected<void, std::string> poll_once(std::uint64_t timeout_ns) {
    if (auto polled = clients_.poll(nanoseconds(timeout_ns)); !polled) return polled;
    if (!failure_.empty()) return std::unexpected(failure_);
    // Checked after this lane's own failure, so a lane with a cause of its own reports that one
    // and not this secondary message.
    if (run_.failed.load()) return std::unexpected("stopped because another lane failed");
    for (std::size_t lane = 0; lane < wake_lanes_.size(); ++lane) {
      if (!wake_lanes_[lane]) continue;
      wake_lanes_[lane] = false;
      // exchange reads and clears the flag in one step, so when several lanes deliver to the same
      // sleeper only one of them wakes it.
      if (run_.lanes[lane]->waiting_.exchange(false)) run_.lanes[lane]->wake();
    }
    return {};
  }

  // Tests done before anything else, so a lane without subscribers passes the SUBACK wait without
  // polling.
  std::expected<void, std::string> wait_for(const std::function<bool()>& done, std::string_view what) {
    const std::uint64_t deadline = now_ns() + setup_timeout_ns;
    while (!done()) {
      if (!failure_.empty()) return std::unexpected(failure_);
      const std::uint64_t now = now_ns();
      if (now >= deadline) return std::unexpected("timed out waiting for " + std::string(what));
      if (auto polled = poll_once(std::min(deadline - now, idle_poll_ns)); !polled) return polled;
    }
    return {};
  }

  // A linear search, which drive runs once per publisher before sending and keeps in
  // publisher_clients_. The final 0 is not reached for an entry of publishers_, as that list is
  // built from owned_.
  std::size_t client_of_publisher(std::size_t p) const {
    for (std::size_t c = 0; c < owned_.size(); ++c) {
      if (owned_[c].publisher && owned_[c].id == p) return c;
    }
    return 0;
  }

  // Tops up every window of this lane; true when some publisher is left
  // waiting for deliveries.
  std::expected<bool, std::string> fill_windows(std::uint64_t now) {
    bool blocked = false;
    for (std::size_t i = 0; i < publishers_.size(); ++i) {
      const std::size_t p = publishers_[i];
      Publisher& publisher = run_.publishers[p];
      const std::uint64_t floor = run_.delivered_floor(p);
      if (floor > publisher.floor || publisher.moved_ns == 0) {
        publisher.floor = floor;
        publisher.moved_ns = now;
      }
      // The higher of the two is where the window starts. With a window of 4, a floor of 10 and 14
      // published, nothing can be sent; a floor of 12 makes room for sequence numbers 14 and 15.
      std::uint64_t settled = std::max(floor, publisher.forgiven);
      // Relaxed is enough here, because this lane is the counter's only writer.
      std::uint64_t published = publisher.published.load(std::memory_order_relaxed);
      if (published - settled >= run_.options.window && run_.options.qos == 0 &&
          now - publisher.moved_ns > qos0_stall_ns) {
        // Reopens the whole window: with a window of 4 and 14 published, forgiven becomes 14 and
        // numbers 14 to 17 follow. The clock restarts, so the next stall has to last its own 500
        // ms.
        publisher.forgiven = published;
        publisher.moved_ns = now;
        settled = published;
      }
      for (; published - settled < run_.options.window; ++published) {
        if (auto sent = publish_owned(i, p, now); !sent) return std::unexpected(sent.error());
      }
      // The loop above ends without an error only when the window is full, so owning one publisher
      // is enough to be blocked.
      blocked = true;
    }
    return blocked;
  }

  // Sequence numbers start at 0 and equal the count published so far. The count moves only after a
  // successful publish, so a failed one leaves no gap.
  std::expected<void, std::string> publish_owned(std::size_t i, std::size_t p, std::uint64_t now) {
    Publisher& publisher = run_.publishers[p];
    const std::uint64_t sequence = publisher.published.load(std::memory_order_relaxed);
    write_stamp(payload_, Stamp{static_cast<std::uint32_t>(p), sequence, now});
    if (auto sent = clients_.publish(publisher_clients_[i], publisher.topic, payload_, run_.options.qos); !sent) {
      return sent;
    }
    publisher.published.store(sequence + 1);
    return {};
  }

  // Latency: this lane's share of the fixed rate, round-robin over its
  // publishers.
  std::expected<void, std::string> keep_rate(std::uint64_t now) {
    if (!pacer_.take(now)) return {};
    // With 3 publishers, sends 0 to 5 go to indexes 0, 1, 2, 0, 1, 2.
    const std::size_t i = sends_++ % publishers_.size();
    // Takes a fresh clock reading, so that time spent since the loop read its own is not counted
    // as latency.
    return publish_owned(i, publishers_[i], now_ns());
  }

  std::expected<void, std::string> drive() {
    publisher_clients_.clear();
    for (const std::size_t p : publishers_) publisher_clients_.push_back(client_of_publisher(p));
    payload_ = run_.filler;
    const std::uint64_t start = now_ns();
    const bool closed_loop = run_.options.scenario != Scenario::latency;
    if (!closed_loop && !publishers_.empty()) {
      // The total rate is split by the number of publishers owned: at 1,000 messages per second
      // and 10 publishers, a lane with 3 sends 300, one about every 3.33 ms.
      const double lane_rate =
          run_.options.rate * static_cast<double>(publishers_.size()) / static_cast<double>(run_.publishers.size());
      pacer_ = Pacer(start, static_cast<std::uint64_t>(1e9 / lane_rate));
      // A tenth more than the window should yield, plus 16, so that adding a sample in on_message
      // normally needs no reallocation while messages are being timed. 300 per second over 10 s
      // reserves 3,316.
      const auto expected_samples = static_cast<std::size_t>(lane_rate * run_.options.duration_s * 1.1) + 16;
      latencies_ns_.reserve(expected_samples);
      sent_ns_.reserve(expected_samples);
    }
    std::uint64_t next_keep_alive = start + keep_alive_every_ns;
    while (true) {
      std::uint64_t now = now_ns();
      if (now >= run_.measure_end_ns) return {};
      if (now >= next_keep_alive) {
        clients_.keep_alive();
        next_keep_alive = now + keep_alive_every_ns;
      }
      // The check above has returned if the window is over, so this unsigned subtraction cannot
      // wrap. The cap keeps a quiet lane from sleeping past the end.
      std::uint64_t timeout = std::min(run_.measure_end_ns - now, idle_poll_ns);
      if (publishers_.empty()) {
        // Nothing to send: sleep until the sockets or the end of the window.
      } else if (closed_loop) {
        auto blocked = fill_windows(now);
        if (!blocked) return std::unexpected(blocked.error());
        if (*blocked) {
          // Ask to be woken by the lanes that deliver to us, then look once
          // more, so that progress made in between is not slept through.
          waiting_.store(true);
          blocked = fill_windows(now_ns());
          if (!blocked) return std::unexpected(blocked.error());
        }
      } else {
        if (auto kept = keep_rate(now); !kept) return kept;
        now = now_ns();
        // The inner min turns a send slot already past into a timeout of 0 instead of a huge
        // wrapped value. now was read again because sending took time.
        timeout = std::min(timeout, pacer_.next_ns() - std::min(pacer_.next_ns(), now));
      }
      if (auto polled = poll_once(timeout); !polled) return polled;
    }
  }

  std::expected<void, std::string> drain() {
    // QoS 0 messages may have been dropped, so waiting ends once arrivals
    // stop; QoS 1 ones must all come, and a time-out leaves the loss to the
    // tally.
    const std::uint64_t deadline = now_ns() + (run_.options.qos == 1 ? 10'000 : 2'000) * ms;
    // Starts the 300 ms of quiet at the beginning of the drain, even for a lane that receives
    // nothing.
    last_arrival_ns_ = now_ns();
    // Waits for the whole run and not just this lane's clients. The last message may come in on
    // another lane, so polls last 10 ms at most before the condition is tested again.
    while (!run_.all_delivered()) {
      const std::uint64_t now = now_ns();
      if (now >= deadline) break;
      if (run_.options.qos == 0 && now - last_arrival_ns_ > 300 * ms) break;
      if (auto polled = poll_once(std::min(deadline - now, 10 * ms)); !polled) return polled;
    }
    return {};
  }

  Run& run_;
  std::size_t index_;
  ClientSet clients_;
  std::vector<Owned> owned_;                   // indexed like clients_
  std::vector<std::size_t> publishers_;        // the publishers this lane owns
  std::vector<std::size_t> publisher_clients_; // their client indexes
  std::vector<bool> wake_lanes_;
  // Raised by the owning lane before it sleeps on full windows, lowered by the delivering lane
  // that wakes it.
  std::atomic<bool> waiting_{false};
  std::vector<std::byte> payload_;
  std::size_t connected_ = 0;
  std::size_t subscribed_ = 0;
  std::size_t disconnected_ = 0;
  bool stopping_ = false;
  std::string failure_;
  std::uint64_t received_ = 0;
  std::uint64_t received_in_window_ = 0;
  std::uint64_t last_arrival_ns_ = 0;
  std::uint64_t misrouted_ = 0;
  std::uint64_t malformed_ = 0;
  std::vector<std::uint64_t> latencies_ns_;
  std::vector<std::uint64_t> sent_ns_;
  Pacer pacer_;
  std::uint64_t sends_ = 0;
};

// Reads trackers and lane counters without any locking, so the lanes' threads must have been
// joined.
FlowResult tally(Run& run) {
  FlowResult result;
  result.window_s = static_cast<double>(run.measure_end_ns - run.measure_start_ns) / 1e9;
  std::vector<std::uint64_t> latencies;
  std::uint64_t in_window = 0;
  for (auto& lane : run.lanes) {
    result.received += lane->received();
    in_window += lane->received_in_window();
    result.misrouted += lane->misrouted();
    result.malformed += lane->malformed();
    latencies.insert(latencies.end(), lane->latencies_ns().begin(), lane->latencies_ns().end());
    result.skipped_sends += lane->skipped_sends();
  }
  // Counts arrivals, not publishes: in fan-out, one message that reaches 50 subscribers counts 50
  // times.
  result.messages_per_s = static_cast<double>(in_window) / result.window_s;
  for (std::size_t p = 0; p < run.publishers.size(); ++p) {
    const std::uint64_t published = run.publishers[p].published.load();
    result.published += published;
    result.acknowledged += run.publishers[p].acknowledged.load();
    for (std::size_t s = 0; s < run.subscribers.size(); ++s) {
      if (!run.topology.routes_to(p, s)) continue;
      const SequenceTracker& seen = run.subscribers[s].seen[run.topology.slot_of(p)];
      // Fan-out with 1,000 messages and 50 subscribers makes 50,000 deliveries due.
      result.expected += published;
      // min keeps the unsigned difference at 0 if a tracker reports more messages than were
      // published.
      result.lost += published - std::min(published, seen.received());
      result.out_of_order += seen.out_of_order();
    }
  }
  result.samples = latencies.size();
  result.p50_us = percentile_us(latencies, 50);
  result.p99_us = percentile_us(latencies, 99);
  result.max_us = percentile_us(latencies, 100);
  return result;
}

// One line per latency sample: the send time after the window opened and the
// latency, both in ns, so that runs can be pooled and a slow spell located.
std::expected<void, std::string> write_samples(const Run& run, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return std::unexpected("--samples: cannot write " + path + ": " + std::strerror(errno));
  for (const auto& lane : run.lanes) {
    const std::vector<std::uint64_t>& sent = lane->sent_ns();
    const std::vector<std::uint64_t>& latencies = lane->latencies_ns();
    for (std::size_t i = 0; i < latencies.size(); ++i) {
      // on_message keeps only samples sent at or after measure_start_ns, so the offset cannot
      // wrap. A message sent 2 ms into the window that took 150 microseconds gives "2000000
      // 150000".
      std::fprintf(file, "%llu %llu\n", static_cast<unsigned long long>(sent[i] - run.measure_start_ns),
                   static_cast<unsigned long long>(latencies[i]));
    }
  }
  // Closing flushes what stdio still buffers, so a write can fail as late as here.
  if (std::fclose(file) != 0) return std::unexpected("--samples: cannot write " + path + ": " + std::strerror(errno));
  return {};
}

}  // namespace

std::expected<FlowResult, std::string> run_flow(const Options& options) {
  Run run(options, Topology::of(options));
  const std::size_t needed = run.topology.publishers + run.topology.subscribers;
  if (!options.credentials.empty() && options.credentials.size() < needed) {
    return std::unexpected(std::to_string(needed) + " clients need as many credentials, got " +
                           std::to_string(options.credentials.size()));
  }
  const std::string prefix =
      options.topic_prefix.empty() ? "mqtt-load/" + std::to_string(getpid()) + "/" : options.topic_prefix;
  for (std::size_t p = 0; p < run.publishers.size(); ++p) {
    run.publishers[p].topic = options.scenario == Scenario::fan_out ? prefix + "out" : prefix + std::to_string(p);
  }
  for (std::size_t s = 0; s < run.subscribers.size(); ++s) {
    Subscriber& subscriber = run.subscribers[s];
    switch (options.scenario) {
      // The single-level wildcard matches the numbered topics of the publishers under the same
      // prefix.
      case Scenario::fan_in: subscriber.filter = prefix + "+"; break;
      case Scenario::fan_out: subscriber.filter = prefix + "out"; break;
      default: subscriber.filter = prefix + std::to_string(s); break;
    }
    subscriber.seen.resize(run.topology.slots());
    // make_unique value-initialises the array, so the counters start at 0 and delivered_floor is 0
    // until messages arrive.
    subscriber.next = std::make_unique<std::atomic<std::uint64_t>[]>(run.topology.slots());
  }
  // A fixed filler after the stamp, so that a receiver can tell a damaged
  // payload from the one sent.
  run.filler.resize(options.payload);
  // 131 is odd, so the bytes run through all 256 values before they repeat; the first three are 7,
  // 138 and 13.
  for (std::size_t i = 0; i < run.filler.size(); ++i) run.filler[i] = static_cast<std::byte>((i * 131 + 7) & 0xff);

  // The list is complete before a lane polls, because poll_once indexes it, and it must not change
  // once the threads hold references into it.
  for (std::size_t lane = 0; lane < run.topology.lanes; ++lane) run.lanes.push_back(std::make_unique<Lane>(run, lane));
  for (auto& lane : run.lanes) {
    if (auto ready = lane->set_up(); !ready) return std::unexpected(ready.error());
  }

  const std::uint64_t start = now_ns();
  // Counted from the end of the set-up, so connecting does not eat into the warm-up. With 2 s of
  // warm-up and 10 s of measuring, the lanes publish for 12 s.
  run.measure_start_ns = start + static_cast<std::uint64_t>(options.warmup_s * 1e9);
  run.measure_end_ns = run.measure_start_ns + static_cast<std::uint64_t>(options.duration_s * 1e9);
  // Has to precede the threads, as each lane takes itself off this count when it stops publishing.
  run.lanes_publishing.store(run.lanes.size());
  std::vector<std::thread> threads;
  for (auto& lane : run.lanes) threads.emplace_back([&lane] { lane->drive_and_drain(); });

  // CPU use is sampled over the measured window by this otherwise idle thread.
  std::this_thread::sleep_for(nanoseconds(run.measure_start_ns - std::min(run.measure_start_ns, now_ns())));
  const double tool_start = own_cpu_seconds();
  const auto broker_start = options.broker_pid != 0 ? read_cpu_seconds(options.broker_pid) : std::nullopt;
  const std::uint64_t sampled_from = now_ns();
  std::this_thread::sleep_for(nanoseconds(run.measure_end_ns - std::min(run.measure_end_ns, now_ns())));
  // Divides by the time that really passed, since a sleep can overrun. 3 s of CPU time over 10 s
  // gives 0.3, and several busy threads can push the figure above 1.
  const double sampled_s = static_cast<double>(now_ns() - sampled_from) / 1e9;
  const double tool_cpu = (own_cpu_seconds() - tool_start) / sampled_s;
  std::optional<double> broker_cpu;
  // Without a broker pid, or when either reading fails, the result stays empty instead of showing
  // 0.
  if (broker_start) {
    if (const auto end = read_cpu_seconds(options.broker_pid)) broker_cpu = (*end - *broker_start) / sampled_s;
  }
  for (auto& thread : threads) thread.join();

  for (auto& lane : run.lanes) {
    // Lanes stopped by another lane's failure carry this exact text from poll_once. Passing over
    // it brings out the original cause, so the two strings must stay identical.
    if (!lane->failure().empty() && lane->failure() != "stopped because another lane failed") {
      return std::unexpected(lane->failure());
    }
  }
  FlowResult result = tally(run);
  if (!options.samples_path.empty()) {
    if (auto written = write_samples(run, options.samples_path); !written) return std::unexpected(written.error());
  }
  result.tool_cpu = tool_cpu;
  result.broker_cpu = broker_cpu;
  // disconnect polls and may still receive messages; coming after tally, it cannot change the
  // result.
  for (auto& lane : run.lanes) lane->disconnect();
  return result;
}

}  // namespace zarnic::mqtt_load
