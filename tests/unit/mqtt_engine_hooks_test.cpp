// Hook dispatch: priorities and registration order, the accumulated result
// handed along, the proceed flag, start(), and a handler that throws (a
// refusal, and a fault reported).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mqtt/engine/hooks.hpp"

namespace mqtt {
namespace {

namespace asio = boost::asio;

// Records its name in a shared log, and what it was handed, then answers
// with a fixed return.
class Recorder final : public HookHandler {
 public:
  Recorder(std::string name, std::vector<std::string>& log, HookReturn answer)
      : name_(std::move(name)), log_(log), answer_(std::move(answer)) {}

  asio::awaitable<HookReturn> hook(const HookParameter&, const HookResult& accumulated) override {
    std::string entry = name_;
    if (const auto* d = std::get_if<SubscribeDecision>(&accumulated); d && d->granted) {
      entry += "<" + std::to_string(static_cast<int>(*d->granted));
    }
    log_.push_back(entry);
    co_return answer_;
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  HookReturn answer_;
};

class Thrower final : public HookHandler {
 public:
  asio::awaitable<HookReturn> hook(const HookParameter&, const HookResult&) override {
    throw std::runtime_error("database down");
    co_return HookReturn{};
  }
};

HookReturn grant(codec::QoS qos, bool proceed = true) {
  return HookReturn{proceed, SubscribeDecision{qos, codec::ReasonCode::not_authorized}};
}

struct HooksFixture : ::testing::Test {
  template <class Awaitable>
  auto run(Awaitable awaitable) {
    auto future = asio::co_spawn(io, std::move(awaitable), asio::use_future);
    io.restart();
    io.run();
    return future.get();
  }

  void add(HookType type, int priority, std::shared_ptr<HookHandler> handler) {
    run(hooks.add(type, priority, std::move(handler)));
  }

  HookResult dispatch(HookType type) {
    HookParameter param = SubscribeParam{};
    return run(hooks.dispatch(type, param));
  }

  asio::io_context io;
  std::vector<std::string> faults;
  HookRegistry hooks{[this](std::string_view fault) { faults.emplace_back(fault); }};
  std::vector<std::string> log;
};

TEST_F(HooksFixture, HigherPriorityFirstThenRegistrationOrder) {
  const HookType type = HookType::client_subscribe_authorize;
  add(type, 5, std::make_shared<Recorder>("low", log, grant(codec::QoS::at_most_once)));
  add(type, 10, std::make_shared<Recorder>("first10", log, grant(codec::QoS::exactly_once)));
  add(type, 1, std::make_shared<Recorder>("lowest", log, grant(codec::QoS::at_least_once)));
  add(type, 10, std::make_shared<Recorder>("second10", log, grant(codec::QoS::at_least_once)));
  hooks.start();

  HookResult result = dispatch(type);
  // Each handler sees what the one before it decided.
  EXPECT_EQ(log, (std::vector<std::string>{"first10", "second10<2", "low<1", "lowest<0"}));
  EXPECT_EQ(std::get<SubscribeDecision>(result).granted, codec::QoS::at_least_once);
}

TEST_F(HooksFixture, ProceedFalseStopsTheChain) {
  const HookType type = HookType::client_subscribe_authorize;
  add(type, 10, std::make_shared<Recorder>("stop", log, grant(codec::QoS::at_most_once, false)));
  add(type, 5, std::make_shared<Recorder>("never", log, grant(codec::QoS::exactly_once)));
  hooks.start();
  HookResult result = dispatch(type);
  EXPECT_EQ(log, (std::vector<std::string>{"stop"}));
  EXPECT_EQ(std::get<SubscribeDecision>(result).granted, codec::QoS::at_most_once);
}

TEST_F(HooksFixture, NothingIsCalledBeforeStartNorForOtherTypes) {
  add(HookType::client_subscribe_authorize, 10, std::make_shared<Recorder>("h", log, grant(codec::QoS::at_most_once)));
  EXPECT_FALSE(hooks.has(HookType::client_subscribe_authorize));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(dispatch(HookType::client_subscribe_authorize)));
  EXPECT_TRUE(log.empty());

  hooks.start();
  EXPECT_TRUE(hooks.has(HookType::client_subscribe_authorize));
  EXPECT_FALSE(hooks.has(HookType::message_publish_authorize));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(dispatch(HookType::message_publish_authorize)));
  EXPECT_TRUE(log.empty());
}

TEST_F(HooksFixture, AFailingHandlerRefuses) {
  add(HookType::client_authenticate, 10, std::make_shared<Thrower>());
  add(HookType::client_authenticate, 5, std::make_shared<Recorder>("after", log, HookReturn{true, AuthDecision{}}));
  hooks.start();
  HookResult result = dispatch(HookType::client_authenticate);
  ASSERT_TRUE(std::holds_alternative<AuthDecision>(result));
  EXPECT_EQ(std::get<AuthDecision>(result).outcome, AuthDecision::not_authorized);
  EXPECT_TRUE(log.empty());
  // The failure is reported, not swallowed.
  EXPECT_EQ(faults, (std::vector<std::string>{
                        "a client_authenticate hook handler failed: database down; the event was refused"}));
}

}  // namespace
}  // namespace mqtt
