#include "daemon/server.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "api/backend.h"
#include "api/envelope.h"
#include "core/paths.h"

namespace varnix::service {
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
  return {static_cast<uid_t>(peer.uid), static_cast<gid_t>(peer.gid)};
}

api::Response Refusal(int status, const std::string& text) {
  return {.status = status,
          .headers = {{"Content-Type", "application/json; charset=UTF-8"}},
          .body = nlohmann::json{{"error", text}}.dump(),
          .written = true};
}

}  // namespace

Server::Server(std::shared_ptr<dnsblock::DnsBlock> blocker, std::shared_ptr<CallerPolicy> policy,
               std::shared_ptr<CoreLauncher> launcher, api::ServerLimits limits)
    : blocker_(std::move(blocker)),
      policy_(std::move(policy)),
      clash_(std::make_shared<ClashManger>(blocker_, std::move(launcher))),
      limits_(limits) {
  router_.Use(api::RequestErrorLogger());
  router_.Use(api::CrashReportMiddleware(api::AfterPanic::kAbortConnection));

  router_.Add("GET", "/version", [](api::Context& ctx) -> errors::Status {
    ctx.JSON(200, {{"data", {{"version", kProtocolVersion}}}});
    return {};
  });

  auto clash = router_.MakeGroup("/clash");
  clash.GET("/", [this](api::Context& ctx) -> errors::Status {
    auto data = clash_->Data(RequesterOf(ctx));
    if (!data) {
      Error(ctx, data.error());
    } else if (!*data) {
      Error(ctx, 400, "clash not executed");
    } else {
      ctx.JSON(200, {{"data", **data}});
    }
    return {};
  });
  clash.POST("/", [this](api::Context& ctx) -> errors::Status {
    auto data = api::ParseBody<ClashData>(ctx);
    if (!data || !DeclaredJson(ctx.request())) {
      Error(ctx, 400, "request error");
      return {};
    }
    return warpResponse(ctx, clash_->Start(*data, RequesterOf(ctx)));
  });
  clash.DELETE(
      "/", [this](api::Context& ctx) { return warpResponse(ctx, clash_->Stop(RequesterOf(ctx))); });

  // DNS blocking serves the running core: while one runs, only its owner (or the superuser)
  // switches it.
  auto dns_allowed = [this](api::Context& ctx) {
    auto who = RequesterOf(ctx);
    if (who.uid == 0 || !clash_->RunsForOtherThan(who.uid)) return true;
    Error(ctx, 403, "the core was started by another user");
    return false;
  };
  auto dns = router_.MakeGroup("/dnsblock");
  dns.PUT("/", [this, dns_allowed](api::Context& ctx) -> errors::Status {
    if (!dns_allowed(ctx)) return {};
    auto started = blocker_->Start(kTunnelName);
    if (!started) spdlog::info("dnsblock start error: {}", started.error());
    return warpResponse(ctx, started);
  });
  dns.DELETE("/", [this, dns_allowed](api::Context& ctx) -> errors::Status {
    if (!dns_allowed(ctx)) return {};
    auto stopped = blocker_->Stop();
    if (!stopped) spdlog::info("dnsblock stop error: {}", stopped.error());
    return warpResponse(ctx, stopped);
  });
}

std::optional<api::Response> Server::Admit(const api::Request& head) const {
  if (head.method == "GET" && head.Path() == "/version") return std::nullopt;
  if (!head.peer) return Refusal(403, "the connecting process cannot be examined");
  Caller caller{head.peer->pid, static_cast<uid_t>(head.peer->uid),
                static_cast<gid_t>(head.peer->gid)};
  if (auto allowed = policy_->Authorize(caller); !allowed) {
    spdlog::warn("refused {} {} from uid {}: {}", head.method, head.target, caller.uid,
                 allowed.error().Text());
    return Refusal(403, allowed.error().Text());
  }
  return std::nullopt;
}

errors::Status Server::Run(const std::string& socket_path) {
  auto folder = std::filesystem::path(socket_path).parent_path();
  if (::mkdir(folder.c_str(), 0755) == 0) ::chmod(folder.c_str(), 0755);
  auto http = api::HttpServer::ListenUnix(
      socket_path, [this](api::Request request) { return router_.Dispatch(std::move(request)); },
      {.limits = limits_, .gate = [this](const api::Request& head) { return Admit(head); }});
  if (!http) return std::unexpected(http.error());
  if (::chmod(socket_path.c_str(), 0777) != 0) {
    return std::unexpected(errors::FromErrno("chmod", socket_path, errno));
  }
  spdlog::info("listen on {}", socket_path);
  api::HttpServer* serving = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return {};  // stopped while starting up
    http_ = std::move(*http);
    serving = http_.get();
  }
  return serving->Serve();
}

void Server::Stop() {
  clash_->StopAll();
  std::lock_guard lock(mutex_);
  stopped_ = true;
  if (http_) http_->Stop();
}

errors::Result<std::shared_ptr<Server>> BuildServiceServer(Registry& registry) {
  auto blocker = registry.Invoke<dnsblock::DnsBlock>();
  if (!blocker) return std::unexpected(errors::Trace(blocker.error()));
  return std::make_shared<Server>(*blocker, NewCallerPolicy(),
                                  NewCoreLauncher(CoreFilesBeside(helper::GetExePath())));
}

}  // namespace varnix::service
