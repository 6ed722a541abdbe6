/*
 * Registers the POST routes under "/api/window"; the handlers keep a reference to `window`, so it
 * must outlive the router.
 */
#include "window/routes.h"

#include "api/envelope.h"

namespace varnix::window {

void AddWindowRoutes(api::Router& router, WindowControl& window) {
  auto group = router.MakeGroup("/api/window");
  group.POST("/display", [&window](api::Context& ctx) -> errors::Status {
    // While a restart is pending the window is left alone and the page is told "quitting" instead.
    if (window.Restarting()) {
      ctx.JSON(200, {{"status", "quitting"}});
      return {};
    }
    window.Display();
    return api::WithEmptyResponse(ctx, {});
  });
  group.POST("/restart", [&window](api::Context&) -> errors::Status {
    window.Restart();
    return {};  // not reached: the process has ended
  });
  // Answers with success and touches nothing.
  group.POST("/toggleDevTool", [](api::Context& ctx) { return api::WithEmptyResponse(ctx, {}); });
  group.POST("/hide", [&window](api::Context& ctx) -> errors::Status {
    window.Hide();
    return api::WithEmptyResponse(ctx, {});
  });
  group.POST("/close", [&window](api::Context& ctx) -> errors::Status {
    window.Close();
    return api::WithEmptyResponse(ctx, {});
  });
}

}  // namespace varnix::window
