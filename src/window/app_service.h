// `AppService`: the window, tray, menus and window routes of the application.
#pragma once

#include <memory>

#include "core/errors.h"
#include "core/registry.h"

namespace varnix::window {

class AppService {
 public:
  virtual ~AppService() = default;
  // Runs the application loop on the calling (main) thread until the user quits.
  virtual errors::Status Run() = 0;
  // Ends the loop; callable from any thread.
  virtual void Quit() = 0;
};

// Builds the application object (provider of AppService).
errors::Result<std::shared_ptr<AppService>> NewApp(Registry& registry);

}  // namespace varnix::window
