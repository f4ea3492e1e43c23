#include "mqtt/net/server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <string>

#include "mqtt/engine/event.hpp"
#include "mqtt/net/connection.hpp"
#include "mqtt/net/make_connection.hpp"
#include "mqtt/net/tls_context.hpp"

namespace mqtt {

namespace asio = boost::asio;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds sweep_interval{1};

// After a failed accept the next waits this long, doubling while accepts
// keep failing: out of descriptors, the listening socket stays readable and
// accepting at once would spin until a connection ends.
constexpr std::chrono::milliseconds first_accept_pause{10};
constexpr std::chrono::milliseconds longest_accept_pause{1000};

// A failed accept that is the connection's own, not the process's: the
// client gave up while it waited in the backlog. The next accept is tried at
// once.
bool connection_failed_alone(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == boost::system::errc::protocol_error;
}

enum class Refusal { none, connections, handshaking, address_connections, address_handshaking };

std::string refusal_reason(Refusal refusal, const ListenerSettings& settings) {
  switch (refusal) {
    case Refusal::connections:
      return fmt::format("the listener has its most connections ({})", settings.max_connections);
    case Refusal::handshaking:
      return fmt::format("the listener has its most connections in handshake ({})", settings.max_handshaking);
    case Refusal::address_connections:
      return fmt::format("that address has its most connections ({})", settings.max_connections_per_address);
    case Refusal::address_handshaking:
      return fmt::format("that address has its most connections in handshake ({})",
                         settings.max_handshaking_per_address);
    case Refusal::none:
      break;
  }
  return "no reason";
}

std::string address_text(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// Counts the refusal and logs it at WARN, a line per second at most.
void report_refusal(net::ListenerState& listener, const asio::ip::address& from, Refusal refusal) {
  const std::uint64_t total = listener.refused.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::optional<std::uint64_t> held_back = listener.refusal_log.admit(engine::Clock::now());
  if (!held_back) return;
  std::string line = fmt::format("listener {}: closed a new connection from {}: {}", listener.settings.name,
                                 address_text(from), refusal_reason(refusal, listener.settings));
  if (*held_back > 0) line += fmt::format("; {} more closed since the last report", *held_back);
  line += fmt::format(", {} in all", total);
  listener.context->log(LogLevel::warn, line);
}

void report_accept_failure(net::ListenerState& listener, const boost::system::error_code& ec,
                           std::chrono::milliseconds pause) {
  listener.accept_failures.fetch_add(1, std::memory_order_relaxed);
  const std::optional<std::uint64_t> held_back = listener.accept_failure_log.admit(engine::Clock::now());
  if (!held_back) return;
  std::string line = fmt::format("listener {}: accepting a connection failed: {} (os error {}); next try in {} ms",
                                 listener.settings.name, ec.message(), ec.value(), pause.count());
  if (*held_back > 0) line += fmt::format("; {} more failures since the last report", *held_back);
  listener.context->log(LogLevel::warn, line);
}

// Counts a new connection against the listener's caps, in all and for its
// address; Refusal::none when it may stay. Runs on the listener's accept
// strand, the only place that adds to the counts.
Refusal admit(net::ListenerState& listener, const asio::ip::address& from) {
  const ListenerSettings& settings = listener.settings;
  if (listener.connections.load(std::memory_order_relaxed) >= settings.max_connections) return Refusal::connections;
  if (listener.handshaking.load(std::memory_order_relaxed) >= settings.max_handshaking) return Refusal::handshaking;
  if (listener.addresses.enabled()) {
    switch (listener.addresses.admit(net::address_key(from))) {
      case net::AddressCounts::Admission::too_many_connections:
        return Refusal::address_connections;
      case net::AddressCounts::Admission::too_many_handshaking:
        return Refusal::address_handshaking;
      case net::AddressCounts::Admission::admitted:
        break;
    }
  }
  listener.connections.fetch_add(1, std::memory_order_relaxed);
  listener.handshaking.fetch_add(1, std::memory_order_relaxed);
  return Refusal::none;
}

// Gives back what admit() counted, for a connection that never started.
void unadmit(net::ListenerState& listener, const asio::ip::address& from) {
  if (listener.addresses.enabled()) listener.addresses.leave(net::address_key(from), true);
  listener.connections.fetch_sub(1, std::memory_order_relaxed);
  listener.handshaking.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

struct Server::State {
  std::shared_ptr<Context> context;
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<net::ListenerState>> listeners;
  // Each accept loop runs on a strand of its own, where stop() closes its
  // acceptor; the sweeper likewise.
  std::vector<asio::strand<asio::any_io_executor>> strands;
  std::atomic<std::size_t> running{0};
  std::atomic<bool> stopped{false};
  engine::Event all_stopped;
  std::mutex timer_mutex;
  std::shared_ptr<asio::steady_timer> sweep_timer;
  std::vector<LoopExecutor> loops;
  std::atomic<std::size_t> next_loop{0};
};

Server::Server(std::shared_ptr<Context> context, std::vector<BoundListener> listeners, const Loops& loops)
    : state_(std::make_shared<State>()) {
  state_->context = std::move(context);
  state_->loops = loops.executors();
  for (BoundListener& bound : listeners) {
    state_->strands.push_back(asio::make_strand(bound.acceptor.get_executor()));
    state_->acceptors.push_back(std::make_shared<asio::ip::tcp::acceptor>(std::move(bound.acceptor)));
    state_->listeners.push_back(
        std::make_shared<net::ListenerState>(std::move(bound.settings), state_->context, std::move(bound.tls)));
    const std::shared_ptr<net::ListenerState>& listener = state_->listeners.back();
    state_->context->stats().add_listener(
        listener->settings.name, std::shared_ptr<const std::atomic<std::size_t>>(listener, &listener->connections));
  }
}

Server::~Server() = default;

namespace {

// The loop of the next connection: each in turn.
LoopExecutor loop_for_next_connection(Server::State& state) {
  return state.loops[state.next_loop.fetch_add(1, std::memory_order_relaxed) % state.loops.size()];
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::State> state, std::size_t index) {
  const std::shared_ptr<asio::ip::tcp::acceptor>& acceptor = state->acceptors[index];
  const std::shared_ptr<net::ListenerState>& listener = state->listeners[index];
  const ListenerSettings& settings = listener->settings;
  asio::steady_timer pause(acceptor->get_executor());
  std::chrono::milliseconds next_pause = first_accept_pause;
  while (acceptor->is_open()) {
    asio::ip::tcp::endpoint peer;
    auto [ec, socket] = co_await acceptor->async_accept(loop_for_next_connection(*state), peer, use_tuple);
    if (ec) {
      if (!acceptor->is_open() || ec == asio::error::operation_aborted) break;
      if (connection_failed_alone(ec)) continue;
      // Out of descriptors or memory, or a failure not foreseen: wait for
      // connections to end rather than fail again at once.
      report_accept_failure(*listener, ec, next_pause);
      pause.expires_after(next_pause);
      co_await pause.async_wait(use_tuple);
      next_pause = std::min(next_pause * 2, longest_accept_pause);
      continue;
    }
    next_pause = first_accept_pause;
    // Refused before they cost any work: nothing has been read, so there is
    // nothing to answer.
    const Refusal refusal = admit(*listener, peer.address());
    if (refusal != Refusal::none) {
      boost::system::error_code ignored;
      socket.close(ignored);
      report_refusal(*listener, peer.address(), refusal);
      continue;
    }
    boost::system::error_code ignored;
    if (settings.tcp_nodelay) socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    std::shared_ptr<net::Connection> connection;
    try {
      connection = net::make_connection(listener, std::move(socket), peer);
    } catch (const std::exception& e) {
      unadmit(*listener, peer.address());
      listener->context->log(LogLevel::error, fmt::format("listener {}: cannot serve a connection from {}: {}",
                                                          settings.name, address_text(peer.address()), e.what()));
      continue;
    }
    try {
      net::Connection::start(connection);
    } catch (const std::exception& e) {
      // The connection gives back its counts as it goes.
      listener->context->log(LogLevel::error, fmt::format("listener {}: cannot serve a connection from {}: {}",
                                                          settings.name, address_text(peer.address()), e.what()));
    }
  }
}

// Looks at the certificate files of a TLS listener, and loads them again
// when they changed.
void check_certificates(net::ListenerState& listener) {
  std::string error;
  switch (listener.tls->reload_if_changed(error)) {
    case net::TlsCertificates::Reload::unchanged:
      break;
    case net::TlsCertificates::Reload::reloaded:
      listener.context->log(LogLevel::info, fmt::format("listener {}: certificate reloaded from {}",
                                                        listener.settings.name, listener.tls->files().cert_file));
      break;
    case net::TlsCertificates::Reload::failed:
      listener.context->log(LogLevel::error,
                            fmt::format("listener {}: the certificate files changed but cannot be loaded: {}; new "
                                        "connections go on with the previous certificate",
                                        listener.settings.name, error));
      break;
  }
}

// Every second: expires sessions and sends delayed wills; and looks at the
// certificate files of TLS listeners as often as each asks.
asio::awaitable<void> sweep_loop(std::shared_ptr<Context> context, std::shared_ptr<asio::steady_timer> timer,
                                 const std::atomic<bool>* stopped,
                                 std::vector<std::shared_ptr<net::ListenerState>> listeners) {
  std::vector<engine::Clock::time_point> next_check(listeners.size(), engine::Clock::now());
  for (;;) {
    timer->expires_after(sweep_interval);
    auto [ec] = co_await timer->async_wait(use_tuple);
    if (ec || stopped->load()) co_return;
    const engine::Clock::time_point now = engine::Clock::now();
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      net::ListenerState& listener = *listeners[i];
      if (!listener.tls || now < next_check[i]) continue;
      next_check[i] = now + listener.settings.tls_check_interval;
      check_certificates(listener);
    }
    co_await context->registry().sweep(now);
  }
}

}  // namespace

asio::awaitable<void> Server::run() {
  // A plain pointer: a strong one held while parked on all_stopped would keep
  // the state alive through itself.
  State* state = state_.get();
  HookParameter startup = StartupParam{};
  co_await state->context->hooks().dispatch(HookType::startup, startup);

  auto executor = asio::make_strand(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state->timer_mutex);
    if (!state->stopped.load()) {
      state->sweep_timer = std::make_shared<asio::steady_timer>(executor);
      // The state outlives the loop: the completion handler holds it.
      asio::co_spawn(executor, sweep_loop(state->context, state->sweep_timer, &state->stopped, state->listeners),
                     [state = state_](std::exception_ptr fault) { state->context->report_fault("session sweeper", fault); });
    }
  }
  state->running = state->acceptors.size();
  if (state->acceptors.empty()) co_return;
  for (std::size_t i = 0; i < state->acceptors.size(); ++i) {
    asio::co_spawn(state->strands[i], accept_loop(state_, i),
                   [state = state_, i](std::exception_ptr fault) {
                     state->context->report_fault(
                         fmt::format("accepting on listener {}", state->listeners[i]->settings.name), fault);
                     if (state->running.fetch_sub(1) == 1) state->all_stopped.set();
                   });
  }
  co_await state->all_stopped.wait();
}

void Server::stop() {
  std::shared_ptr<State> state = state_;
  std::lock_guard lock(state->timer_mutex);
  state->stopped.store(true);
  for (std::size_t i = 0; i < state->acceptors.size(); ++i) {
    asio::post(state->strands[i], [acceptor = state->acceptors[i]] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  }
  if (auto timer = state->sweep_timer) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

}  // namespace mqtt
