#include "api/http/deadline.hpp"

#include <boost/asio/steady_timer.hpp>

namespace zarnic::api::http {

namespace asio = boost::asio;

// Shared with the pending wait, which may complete after the Deadline is gone.
struct Deadline::State {
  explicit State(asio::ip::tcp::socket& socket) : timer(socket.get_executor()), socket(&socket) {}

  asio::steady_timer timer;
  asio::ip::tcp::socket* socket;  // null once the Deadline is gone
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point waiting_until = Clock::time_point::max();  // max: no wait pending
  std::uint64_t wait_id = 0;  // tells the current wait from ones replaced since
  bool expired = false;
};

void Deadline::on_wait_done(const std::shared_ptr<State>& state, std::uint64_t id) {
  // A replaced wait, or the Deadline is gone.
  if (id != state->wait_id || state->socket == nullptr) return;
  state->waiting_until = Clock::time_point::max();
  if (state->deadline == Clock::time_point::max()) return;
  if (Clock::now() < state->deadline) {
    wait(state);
    return;
  }
  state->expired = true;
  boost::system::error_code ignored;
  state->socket->close(ignored);
}

void Deadline::wait(const std::shared_ptr<State>& state) {
  const std::uint64_t id = ++state->wait_id;
  state->waiting_until = state->deadline;
  state->timer.expires_at(state->deadline);
  state->timer.async_wait([state, id](const boost::system::error_code&) { on_wait_done(state, id); });
}

Deadline::Deadline(asio::ip::tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}

Deadline::~Deadline() {
  state_->socket = nullptr;
  state_->timer.cancel();
}

void Deadline::expires_after(Clock::duration limit) {
  const Clock::time_point now = Clock::now();
  // Saturated, as Asio's timers do: a limit too large to add is "not in this run".
  state_->deadline = limit < Clock::time_point::max() - now ? now + limit : Clock::time_point::max() - Clock::duration(1);
  if (state_->deadline < state_->waiting_until) wait(state_);
}

void Deadline::expires_never() { state_->deadline = Clock::time_point::max(); }

bool Deadline::expired() const { return state_->expired; }

}  // namespace zarnic::api::http
