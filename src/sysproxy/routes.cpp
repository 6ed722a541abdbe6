// "/api/sysproxy/": GET the status, POST {"server", "port"} to switch the proxy on, DELETE to
// switch it off. The answers are bare: the status object, 204, or 500 {"error": text}.
#include <nlohmann/json.hpp>

#include "api/backend.h"
#include "api/envelope.h"
#include "core/must_invoke.h"
#include "sysproxy/sysproxy.h"

namespace varnix::sysproxy {
namespace {

struct ProxyBody {
  std::string server;
  std::int64_t port = 0;
};
void from_json(const nlohmann::json& j, ProxyBody& body) {
  if (j.contains("server")) j.at("server").get_to(body.server);
  if (!j.contains("port")) return;
  const auto& port = j.at("port");
  if (!port.is_number_integer()) {
    throw nlohmann::json::type_error::create(302, "port: an integer is required", &port);
  }
  // An integer beyond 64 bits is out of range like any other.
  body.port = port.is_number_unsigned() && port.get<std::uint64_t>() > INT64_MAX
                  ? INT64_MAX
                  : port.get<std::int64_t>();
}

// Host names and IP literals only: the server reaches system tools and settings, so a value that
// could end a command or a line, or carry another setting, is refused.
bool IsServerText(std::string_view server) {
  if (server.empty() || server.size() > 255) return false;
  return std::ranges::all_of(server, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
           c == ':' || c == '[' || c == ']';
  });
}

// "server:port", or a 400 error that changes nothing.
errors::Result<std::string> ProxyAddress(const ProxyBody& body) {
  if (!IsServerText(body.server)) {
    return errors::Fail("invalid server " + errors::Quote(body.server));
  }
  if (body.port < 1 || body.port > 65535) {
    return errors::Fail(fmt::format("invalid port {}: it must be 1-65535", body.port));
  }
  return fmt::format("{}:{}", body.server, body.port);
}

errors::Status EmptyOr500(api::Context& ctx, const errors::Status& status) {
  if (!status) return api::WithErrorResponse(ctx, 500, status.error());
  ctx.NoContent(204);
  return {};
}

}  // namespace

void BuildSysProxyRoute(Registry& registry) {
  auto proxy = MustInvoke<SystemProxy>(registry);
  auto group = MustInvoke<api::Backend>(registry)->router.MakeGroup("/api/sysproxy");
  group.GET("/", [proxy](api::Context& ctx) -> errors::Status {
    auto status = proxy->Status();
    if (!status) return api::WithErrorResponse(ctx, 500, status.error());
    ctx.JSON(200, *status);
    return {};
  });
  group.POST("/", [proxy](api::Context& ctx) -> errors::Status {
    auto body = api::ParseBody<ProxyBody>(ctx);
    if (!body) return std::unexpected(body.error());
    auto address = ProxyAddress(*body);
    if (!address) return api::WithEmptyResponse(ctx, std::unexpected(address.error()));
    return EmptyOr500(ctx, proxy->TurnOn(*address));
  });
  group.DELETE("/", [proxy](api::Context& ctx) { return EmptyOr500(ctx, proxy->TurnOff()); });
}

}  // namespace varnix::sysproxy
