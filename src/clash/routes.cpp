#include <fmt/chrono.h>
#include <spdlog/spdlog.h>

#include "api/backend.h"
#include "api/envelope.h"
#include "clash/manager.h"
#include "clash/profile_patch.h"
#include "core/must_invoke.h"
#include "crash/safe.h"
#include "database/database.h"
#include "servicemode/service.h"

namespace varnix::clash {
namespace {

using namespace std::chrono_literals;

struct ConfigBody {
  std::string config;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ConfigBody, config)

struct GlobalModeBody {
  bool mode = false;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(GlobalModeBody, mode)

}  // namespace

errors::Status Manager::RouteConfig(api::Context& ctx) {
  auto body = api::ParseBody<ConfigBody>(ctx);
  if (!body) return api::WithEmptyResponse(ctx, std::unexpected(body.error()));
  auto patched = updateClashProfile(body->config);
  if (auto checked = CheckProfile(patched); !checked) return checked;
  auto started = std::chrono::steady_clock::now();
  auto replaced = ReplaceConfig(patched);
  spdlog::info("ReplaceConfig took {}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - started));
  (void)db_->Write(database::kLatestConfigKey, body->config);
  return api::WithEmptyResponse(ctx, replaced);
}

void BuildClashRoute(Registry& registry) {
  auto manager = MustInvoke<Manager>(registry);
  auto service = MustInvoke<servicemode::Service>(registry);
  auto group = MustInvoke<api::Backend>(registry)->router.MakeGroup("/api/clash");

  group.GET("/info", [manager](api::Context& ctx) {
    return api::WithDataResponse(ctx, manager->GetClashInfo());
  });
  group.POST("/", [manager](api::Context& ctx) -> errors::Status {
    auto enabled = manager->EnableTun();
    if (!enabled) {
      spdlog::error("start clash error: {}", enabled.error());
      return api::WithEmptyResponse(ctx, enabled);
    }
    ctx.JSON(200, nlohmann::json::object());
    return {};
  });
  group.DELETE("/", [manager](api::Context& ctx) {
    auto disabled = manager->DisableTun();
    if (!disabled) spdlog::error("stop clash error: {}", disabled.error());
    return api::WithEmptyResponse(ctx, disabled);
  });
  group.GET("/state", [manager](api::Context& ctx) {
    return api::WithDataResponse(ctx, errors::Result<CurrentState>(manager->GetCurrentState()));
  });
  group.PATCH("/global", [manager](api::Context& ctx) -> errors::Status {
    auto body = api::ParseBody<GlobalModeBody>(ctx);
    if (!body) return std::unexpected(body.error());
    return api::WithEmptyResponse(ctx, manager->SetGlobalMode(body->mode));
  });
  group.POST("/config", [manager](api::Context& ctx) { return manager->RouteConfig(ctx); });
  // The daemon answers again after it was gone (stopped, restarted): the core starts again, as
  // at the app's start, without the app restarting.
  group.POST("/start", [manager](api::Context& ctx) -> errors::Status {
    if (auto up = manager->WaitServiceUp(10s); !up) return up;
    if (auto version = manager->Version(); !version) return version;
    if (auto started = manager->Start(); !started) return started;
    if (auto up = manager->WaitClashUp(10s); !up) return up;
    ctx.NoContent(204);
    return {};
  });
  group.POST("/install", [manager, service](api::Context& ctx) -> errors::Status {
    if (auto installed = service->Install(); !installed) {
      spdlog::error("install service error: {}", installed.error());
      crash::CaptureError(errors::Trace(installed.error()));
      // The installation screen says why: a closed dialog, rights not granted, the installer's
      // own words.
      return api::WithErrorResponse(ctx, 500, installed.error());
    }
    if (auto up = manager->WaitServiceUp(10s); !up) return up;
    if (auto started = manager->Start(); !started) return started;
    if (auto up = manager->WaitClashUp(10s); !up) return up;
    ctx.NoContent(204);
    return {};
  });
}

}  // namespace varnix::clash
