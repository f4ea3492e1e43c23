#include "mqtt/engine/hooks.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "mqtt/engine/log.hpp"

namespace mqtt {

namespace {

std::size_t index_of(HookType type) { return static_cast<std::size_t>(type); }

// What a dispatch answers when a handler fails: refuse rather than admit.
void refuse(HookType type, HookResult& result) {
  switch (type) {
    case HookType::client_authenticate:
      result = AuthDecision{AuthDecision::not_authorized, false, {}};
      break;
    case HookType::client_subscribe_authorize:
      result = SubscribeDecision{std::nullopt, codec::ReasonCode::unspecified_error};
      break;
    case HookType::message_publish_authorize:
      result = PublishDecision{false, codec::ReasonCode::unspecified_error};
      break;
    default:
      result = std::monostate{};
      break;
  }
}

std::string_view hook_name(HookType type) {
  switch (type) {
    case HookType::startup:
      return "startup";
    case HookType::client_authenticate:
      return "client_authenticate";
    case HookType::client_subscribe_authorize:
      return "client_subscribe_authorize";
    case HookType::message_publish_authorize:
      return "message_publish_authorize";
    case HookType::client_disconnected:
      return "client_disconnected";
  }
  return "unknown";
}

std::string hook_fault_text(HookType type, std::exception_ptr fault) {
  const std::string what = describe_exception(fault);
  return "a " + std::string(hook_name(type)) + " hook handler failed: " + what + "; the event was refused";
}

}  // namespace

boost::asio::awaitable<void> HookRegistry::add(HookType type, int priority,
                                               std::shared_ptr<HookHandler> handler) {
  {
    std::lock_guard lock(mutex_);
    std::atomic<const List*>& slot = lists_[index_of(type)];
    const List* current = slot.load(std::memory_order_relaxed);
    auto next = std::make_unique<List>(current ? *current : List{});
    // After every entry of the same or higher priority: equal priorities keep
    // their registration order.
    auto at = std::find_if(next->begin(), next->end(),
                           [priority](const Entry& e) { return e.priority < priority; });
    next->insert(at, Entry{priority, std::move(handler)});
    slot.store(next.get(), std::memory_order_release);
    all_lists_.push_back(std::move(next));
  }
  co_return;
}

void HookRegistry::start() { started_.store(true, std::memory_order_release); }

bool HookRegistry::has(HookType type) const {
  if (!started_.load(std::memory_order_acquire)) return false;
  const List* list = lists_[index_of(type)].load(std::memory_order_acquire);
  return list != nullptr && !list->empty();
}

boost::asio::awaitable<HookResult> HookRegistry::dispatch(HookType type,
                                                          const HookParameter& param) const {
  HookResult accumulated;
  if (!started_.load(std::memory_order_acquire)) co_return accumulated;
  const List* list = lists_[index_of(type)].load(std::memory_order_acquire);
  if (list == nullptr) co_return accumulated;
  for (const Entry& entry : *list) {
    HookReturn answer;
    std::exception_ptr failed;
    try {
      answer = co_await entry.handler->hook(param, accumulated);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      if (on_fault_) on_fault_(hook_fault_text(type, failed));
      refuse(type, accumulated);
      break;
    }
    accumulated = std::move(answer.result);
    if (!answer.proceed) break;
  }
  co_return accumulated;
}

}  // namespace mqtt
