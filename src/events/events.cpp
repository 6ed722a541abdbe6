#include "events/events.h"

namespace varnix::events {

void EventBus::Emit(std::string_view event, const nlohmann::json& data) {
  Sender sender;
  {
    std::lock_guard lock(mutex_);
    sender = sender_;
  }
  if (sender) sender(event, data);
}

void EventBus::AttachPage(Sender sender) {
  std::lock_guard lock(mutex_);
  sender_ = std::move(sender);
}

void EventBus::On(const std::string& event, Listener listener) {
  std::lock_guard lock(mutex_);
  listeners_.emplace(event, std::move(listener));
}

void EventBus::Deliver(const std::string& event, const nlohmann::json& data) {
  std::vector<Listener> called;
  {
    std::lock_guard lock(mutex_);
    auto [first, last] = listeners_.equal_range(event);
    for (auto it = first; it != last; ++it) called.push_back(it->second);
  }
  for (const auto& listener : called) listener(data);
}

errors::Result<std::shared_ptr<EventBus>> NewEventBus(Registry&) {
  return std::make_shared<EventBus>();
}

}  // namespace varnix::events
