/*
 * Registers one fixed JSON answer that depends on no other state.
 */
#include "api/routes.h"

namespace varnix::api {

void AddVersionRoute(Router& router) {
  router.Add("GET", "/api/version", [](Context& ctx) -> errors::Status {
    ctx.JSON(200, {{"status", "OK"}});
    return {};
  });
}

}  // namespace varnix::api
