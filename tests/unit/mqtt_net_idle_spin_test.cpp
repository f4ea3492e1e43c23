// A loop that ran dry spins only while its pauses are short, and a spinning
// loop still runs all its work, sleeps when there is none and stops when
// told.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <thread>

#include "mqtt/net/idle_spin.hpp"

namespace mqtt::net {
namespace {

using namespace std::chrono_literals;

TEST(IdleSpin, SpinsOnlyAfterAShortPause) {
  IdleSpin spin(50us);
  EXPECT_EQ(spin.budget(), 50us);  // a loop starts busy
  spin.pause_ended(2ms);
  EXPECT_EQ(spin.budget(), 0us);
  spin.pause_ended(30us);
  EXPECT_EQ(spin.budget(), 50us);
  spin.pause_ended(50us);
  EXPECT_EQ(spin.budget(), 0us);
  EXPECT_EQ(IdleSpin(0us).budget(), 0us);
}

class RunSpinning : public ::testing::TestWithParam<std::chrono::microseconds> {};

TEST_P(RunSpinning, RunsWorkFromOtherThreadsAndTimersThenStops) {
  boost::asio::io_context io(1);
  auto work = boost::asio::make_work_guard(io);
  std::atomic<int> ran{0};
  std::thread loop([&] { run_spinning(io, GetParam()); });
  // Posted back to back (caught while spinning) and after pauses longer
  // than a spin (caught after a sleep).
  for (int i = 0; i < 200; ++i) {
    boost::asio::post(io, [&] { ++ran; });
    if (i % 50 == 0) std::this_thread::sleep_for(2ms);
  }
  boost::asio::steady_timer timer(io, 5ms);
  std::atomic<bool> fired{false};
  timer.async_wait([&](const boost::system::error_code&) {
    fired = true;
    io.stop();
  });
  loop.join();
  EXPECT_EQ(ran.load(), 200);
  EXPECT_TRUE(fired.load());
}

INSTANTIATE_TEST_SUITE_P(Spins, RunSpinning, ::testing::Values(0us, 50us, 1000us));

}  // namespace
}  // namespace mqtt::net
