// "/api/autorun": the login item and its two stored switches. GET reports the switches, not the
// system's state; POST and DELETE "/" register or remove the login item, then store the switch.
#include <spdlog/spdlog.h>

#include "api/backend.h"
#include "api/envelope.h"
#include "autorun/autorun.h"
#include "core/must_invoke.h"
#include "crash/safe.h"
#include "database/database.h"

namespace varnix::autorun {
namespace {

// The login item changed first; the switch is stored only when that worked.
api::HandlerFunc LoginItemHandler(std::shared_ptr<Service> service,
                                  std::shared_ptr<database::AppData> data, bool on) {
  return [service, data, on](api::Context& ctx) -> errors::Status {
    auto changed = on ? service->Register() : service->Unregister();
    if (!changed) {
      crash::CaptureError(changed.error());
      spdlog::error("{} autorun error: {}", on ? "register" : "unregister", changed.error());
      return api::WithErrorResponse(ctx, 500, changed.error());
    }
    auto stored = data->SetAutorun(on);
    if (!stored) return api::WithErrorResponse(ctx, 500, stored.error());
    ctx.NoContent(204);
    return {};
  };
}

api::HandlerFunc AutoConnectHandler(std::shared_ptr<database::AppData> data, bool on) {
  return [data, on](api::Context& ctx) -> errors::Status {
    auto stored = data->SetAutoConnect(on);
    if (!stored) {
      crash::CaptureError(stored.error());
      return api::WithErrorResponse(ctx, 500, stored.error());
    }
    ctx.NoContent(204);
    return {};
  };
}

}  // namespace

void BuildAutorunRoute(Registry& registry) {
  auto data = MustInvoke<database::AppData>(registry);
  auto service = MustInvoke<Service>(registry);
  auto group = MustInvoke<api::Backend>(registry)->router.MakeGroup("/api/autorun");
  group.GET("/", [data](api::Context& ctx) -> errors::Status {
    ctx.JSON(200, {{"run", data->GetAutorun()}, {"connect", data->GetAutoConnect()}});
    return {};
  });
  group.POST("/", LoginItemHandler(service, data, true));
  group.DELETE("/", LoginItemHandler(service, data, false));
  group.POST("/connect", AutoConnectHandler(data, true));
  group.DELETE("/connect", AutoConnectHandler(data, false));
}

}  // namespace varnix::autorun
