#include "daemon/routes.h"

#include <spdlog/spdlog.h>

#include "api/envelope.h"

namespace varnix::daemon {
namespace {

void Error(api::Context& ctx, int status, const std::string& text) {
  ctx.JSON(status, {{"error", text}});
}

// An error that carries its own status is answered with it.
void Error(api::Context& ctx, const errors::Error& error) {
  if (auto status = error.HttpStatus()) return Error(ctx, *status, error.HttpMessage());
  Error(ctx, 500, error.Text());
}

// No error: 204. An error: 500 {"error": text}, or the status it carries.
errors::Status warpResponse(api::Context& ctx, const errors::Status& status) {
  if (status) {
    ctx.NoContent(204);
  } else {
    Error(ctx, status.error());
  }
  return {};
}

bool DeclaredJson(const api::Request& request) {
  auto type = api::FindHeader(request.headers, "Content-Type");
  return type && type->starts_with("application/json");
}

// The caller as the socket reported it at accept; the server admits no request without one.
Requester RequesterOf(const api::Context& ctx) {
  const auto& peer = *ctx.request().peer;
  return {peer.uid, peer.gid};
}

}  // namespace

void AddRoutes(api::Router& router, std::shared_ptr<ClashManger> manager) {
  router.Add("GET", "/version", [](api::Context& ctx) -> errors::Status {
    ctx.JSON(200, {{"data", {{"version", daemonapi::kProtocolVersion}}}});
    return {};
  });

  auto clash = router.MakeGroup("/clash");
  clash.GET("/", [manager](api::Context& ctx) -> errors::Status {
    auto data = manager->Data(RequesterOf(ctx));
    if (!data) {
      Error(ctx, data.error());
    } else if (!*data) {
      Error(ctx, 400, "clash not executed");
    } else {
      ctx.JSON(200, {{"data", **data}});
    }
    return {};
  });
  clash.POST("/", [manager](api::Context& ctx) -> errors::Status {
    auto data = api::ParseBody<daemonapi::ClashData>(ctx);
    if (!data || !DeclaredJson(ctx.request())) {
      Error(ctx, 400, "request error");
      return {};
    }
    return warpResponse(ctx, manager->Start(*data, RequesterOf(ctx)));
  });
  clash.DELETE("/", [manager](api::Context& ctx) {
    return warpResponse(ctx, manager->Stop(RequesterOf(ctx)));
  });

  // DNS blocking serves a running core: only its owner (or the superuser) switches it.
  auto dns = router.MakeGroup("/dnsblock");
  dns.PUT("/", [manager](api::Context& ctx) -> errors::Status {
    auto started = manager->BlockDns(RequesterOf(ctx));
    if (!started) spdlog::info("dnsblock start error: {}", started.error());
    return warpResponse(ctx, started);
  });
  dns.DELETE("/", [manager](api::Context& ctx) -> errors::Status {
    auto stopped = manager->UnblockDns(RequesterOf(ctx));
    if (!stopped) spdlog::info("dnsblock stop error: {}", stopped.error());
    return warpResponse(ctx, stopped);
  });
}

}  // namespace varnix::daemon
