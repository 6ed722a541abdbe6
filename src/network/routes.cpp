// "/api/network": usable interface addresses, and ports for the core's mixed port.
#include <nlohmann/json.hpp>

#include "api/backend.h"
#include "api/envelope.h"
#include "clash/manager.h"
#include "core/must_invoke.h"
#include "json/json.h"
#include "network/network.h"

namespace varnix::network {
namespace {

struct PortBody {
  std::int64_t port = 0;
};
void from_json(const nlohmann::json& j, PortBody& body) {
  // A body without "port" keeps 0. Unless the core's mixed port is also 0, the search then starts
  // at 0, which can be bound, and the answer is 0.
  if (j.contains("port")) body.port = json::Integer<std::int64_t>(j.at("port"));
}

}  // namespace

void BuildNetworkRoute(Registry& registry) {
  auto manager = MustInvoke<clash::Manager>(registry);
  auto group = MustInvoke<api::Backend>(registry)->router.MakeGroup("/api/network");
  group.GET("/interfaces", [](api::Context& ctx) -> errors::Status {
    auto interfaces = ListSystemInterfaces();
    if (!interfaces) return api::WithErrorResponse(ctx, 500, interfaces.error());
    auto usable = UsableInterfaces(*interfaces);
    // With no usable interface "data" is null, not an empty array.
    ctx.JSON(200, {{"status", true},
                   {"data", usable.empty() ? nlohmann::json() : nlohmann::json(usable)}});
    return {};
  });
  group.GET("/port", [](api::Context& ctx) -> errors::Status {
    // A failed pick is still answered with 200, and port 0 stands for the failure.
    ctx.JSON(200, {{"port", DicePort().value_or(0)}});
    return {};
  });
  group.POST("/port", [manager](api::Context& ctx) -> errors::Status {
    auto body = api::ParseBody<PortBody>(ctx);
    if (!body) return std::unexpected(body.error());
    // A port the running core holds is busy because of the core itself: it stays the answer.
    if (auto config = manager->GetRemoteConfig(); config && config->MixedPort == body->port) {
      ctx.JSON(200, {{"port", body->port}});
      return {};
    }
    // The search starts at the requested port itself: if 7890 and 7891 are busy, a request for
    // 7890 gets 7892.
    auto port = GetFreePort(body->port);
    if (!port) return api::WithErrorResponse(ctx, 500, port.error());
    ctx.JSON(200, {{"port", *port}});
    return {};
  });
}

}  // namespace varnix::network
