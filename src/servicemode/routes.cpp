/*
 * Offers the service's version query and its installation as routes under /api/service-mode.
 */
#include "api/backend.h"
#include "api/envelope.h"
#include "core/must_invoke.h"
#include "servicemode/service.h"

namespace varnix::servicemode {

void BuildServiceModeRoute(Registry& registry) {
  auto service = MustInvoke<Service>(registry);
  auto group = MustInvoke<api::Backend>(registry)->router.MakeGroup("/api/service-mode");
  // Both handlers capture service by value, because they run after this function has returned.
  group.GET("/version", [service](api::Context& ctx) {
    return api::WithDataResponse(ctx, service->Version());
  });
  group.POST("/", [service](api::Context& ctx) {
    return api::WithEmptyResponse(ctx, service->Install());
  });
}

}  // namespace varnix::servicemode
