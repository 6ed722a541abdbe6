/*
 * Registers the HTTP routes under /api/upgrade: the build number, an update check and the newest
 * version in the feed. The handlers write failures into the response through Answer and return an
 * empty status. A check goes from the parsed body through a lock to the registry's UpdaterBridge
 * and CheckUpdate.
 */
#include <spdlog/spdlog.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "api/backend.h"
#include "api/envelope.h"
#include "core/must_invoke.h"
#include "settings/settings.h"
#include "upgrade/upgrade.h"

namespace varnix::upgrade {
namespace {

struct CheckRequest {
  bool background = false;
  bool force = false;
};
// A key left out of the body keeps its default of false.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(CheckRequest, background, force)

// An empty body asks for a user-initiated check.
errors::Result<CheckRequest> ParseCheckRequest(const api::Context& ctx) {
  if (ctx.request().body.find_first_not_of(" \t\r\n") == std::string::npos) return CheckRequest{};
  return api::ParseBody<CheckRequest>(ctx);
}

void Answer(api::Context& ctx, int status, const std::string& error) {
  ctx.JSON(status, {{"error", error}, {"status", "error"}});
}

}  // namespace

void BuildUpgradeRoute(Registry& registry) {
  auto group = MustInvoke<api::Backend>(registry)->router.MakeGroup("/api/upgrade");
  group.GET("/version", [](api::Context& ctx) -> errors::Status {
    ctx.JSON(200, {{"version", settings::Current().build_number}});
    return {};
  });

  // One check at a time reaches the updater; a second caller meanwhile is refused, not queued.
  auto check_lock = std::make_shared<std::mutex>();
  // The handler outlives this function: it shares ownership of the mutex but holds the registry by
  // reference, so the registry must outlive the route.
  group.POST("/check", [check_lock, &registry](api::Context& ctx) -> errors::Status {
    auto request = ParseCheckRequest(ctx);
    // The lock covers this request, not the session it starts; CheckUpdate reports a running
    // session as InProgress, answered with status 200. A busy route answers 409 even when the body
    // is malformed.
    std::unique_lock lock(*check_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
      Answer(ctx, 409, "error.update.in-progress");
      return {};
    }
    if (!request) {
      Answer(ctx, 400, request.error().Text());
      return {};
    }
    auto updater = registry.Invoke<UpdaterBridge>();
    if (!updater) {
      Answer(ctx, 500, updater.error().Text());
      return {};
    }
    auto state = CheckUpdate(**updater, request->background, request->force);
    if (!state) {
      Answer(ctx, 500, state.error().Text());
      return {};
    }
    ctx.JSON(200, {{"state", static_cast<int>(*state)}, {"status", "success"}});
    return {};
  });

  group.GET("/latest", [](api::Context& ctx) -> errors::Status {
    // This is the item's ShortVersion, while "/version" answers with a build number.
    auto version = FetchLatestVersion();
    if (!version) {
      spdlog::error("fetch latest version: {}", version.error());
      Answer(ctx, 500, version.error().Text());
      return {};
    }
    ctx.JSON(200, {{"version", *version}, {"status", "success"}});
    return {};
  });
}

}  // namespace varnix::upgrade
