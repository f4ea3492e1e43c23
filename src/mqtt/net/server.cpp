#include "mqtt/net/server.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>

#include "mqtt/engine/event.hpp"
#include "mqtt/net/connection.hpp"

namespace mqtt {

namespace asio = boost::asio;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds sweep_interval{1};

bool transient_accept_error(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::not_enough_memory || ec == errc::no_buffer_space || ec == errc::connection_aborted;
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
    state_->listeners.push_back(std::make_shared<net::ListenerState>(std::move(bound.settings), state_->context));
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
  while (acceptor->is_open()) {
    auto [ec, socket] = co_await acceptor->async_accept(loop_for_next_connection(*state), use_tuple);
    if (ec) {
      if (!acceptor->is_open() || ec == asio::error::operation_aborted) break;
      if (transient_accept_error(ec)) {
        // Out of descriptors or memory: give connections time to end.
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(use_tuple);
      }
      continue;
    }
    // Refused before they cost any work.
    if (listener->connections.load(std::memory_order_relaxed) >= settings.max_connections ||
        listener->handshaking.load(std::memory_order_relaxed) >= settings.max_handshaking) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    boost::system::error_code ignored;
    if (settings.tcp_nodelay) socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    listener->connections.fetch_add(1, std::memory_order_relaxed);
    listener->handshaking.fetch_add(1, std::memory_order_relaxed);
    net::Connection::start(std::make_shared<net::Connection>(listener, std::move(socket)));
  }
}

asio::awaitable<void> sweep_loop(std::shared_ptr<Context> context, std::shared_ptr<asio::steady_timer> timer,
                                 const std::atomic<bool>* stopped) {
  for (;;) {
    timer->expires_after(sweep_interval);
    auto [ec] = co_await timer->async_wait(use_tuple);
    if (ec || stopped->load()) co_return;
    co_await context->registry().sweep(engine::Clock::now());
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
      asio::co_spawn(executor, sweep_loop(state->context, state->sweep_timer, &state->stopped),
                     [state = state_](std::exception_ptr) {});
    }
  }
  state->running = state->acceptors.size();
  if (state->acceptors.empty()) co_return;
  for (std::size_t i = 0; i < state->acceptors.size(); ++i) {
    asio::co_spawn(state->strands[i], accept_loop(state_, i),
                   [state = state_](std::exception_ptr) {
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
