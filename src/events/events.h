// The event bus between the program's subsystems and the page: subsystems emit events to the page
// and listen to the page's events without knowing the window shell, which attaches itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/registry.h"
#include "errors/errors.h"

namespace varnix::events {

class EventBus {
 public:
  using Sender = std::function<void(std::string_view event, const nlohmann::json& data)>;
  using Listener = std::function<void(const nlohmann::json& data)>;

  // Sends an event to the page; dropped while no page is attached. Any thread.
  void Emit(std::string_view event, const nlohmann::json& data);
  // The window shell's sender of events to the page.
  void AttachPage(Sender sender);
  // Calls `listener` for every event of this name from the page, on the caller's thread of Deliver.
  void On(const std::string& event, Listener listener);
  // An event from the page.
  void Deliver(const std::string& event, const nlohmann::json& data);

 private:
  std::mutex mutex_;
  Sender sender_;
  std::multimap<std::string, Listener, std::less<>> listeners_;
};

// Provider of the registry.
errors::Result<std::shared_ptr<EventBus>> NewEventBus(Registry& registry);

}  // namespace varnix::events
