// "/api/window": the page shows, hides, closes and restarts the window.
#pragma once

#include "api/router.h"

namespace varnix::window {

// What the window routes drive; the application object implements it.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Shows, restores and focuses the window, and tells the page it has the focus.
  virtual void Display() = 0;
  // True once a restart was asked for: the process is about to end.
  virtual bool Restarting() const = 0;
  // Starts a new instance of the program and ends this one at once.
  virtual void Restart() = 0;
  virtual void Hide() = 0;
  // Asks to close the window, as its close button does.
  virtual void Close() = 0;
};

void AddWindowRoutes(api::Router& router, WindowControl& window);

}  // namespace varnix::window
