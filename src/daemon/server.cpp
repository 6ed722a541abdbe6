#include "daemon/server.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "api/backend.h"
#include "api/envelope.h"
#include "core/must_invoke.h"
#include "core/paths.h"

namespace varnix::service {
namespace {

void Error(api::Context& ctx, int status, const std::string& text) {
  ctx.JSON(status, {{"error", text}});
}

// No error: 204. An error: 500 {"error": text}.
errors::Status warpResponse(api::Context& ctx, const errors::Status& status) {
  if (status) {
    ctx.NoContent(204);
  } else {
    Error(ctx, 500, status.error().Text());
  }
  return {};
}

bool DeclaredJson(const api::Request& request) {
  auto type = api::FindHeader(request.headers, "Content-Type");
  return type && type->starts_with("application/json");
}

// Every route but the version answers only to this build's own programs.
api::Middleware TrustedPeersOnly(std::shared_ptr<PeerCheck> trust) {
  return [trust](api::Context& ctx, const api::Next& next) -> errors::Status {
    const auto& request = ctx.request();
    if (request.method == "GET" && request.Path() == "/version") return next(ctx);
    if (!request.peer) {
      Error(ctx, 403, "the connecting process cannot be examined");
      return {};
    }
    if (auto checked = trust->CheckPeer(request.peer->pid); !checked) {
      Error(ctx, 403,
            checked.error().HttpMessage().empty() ? checked.error().Text()
                                                  : checked.error().HttpMessage());
      return {};
    }
    return next(ctx);
  };
}

}  // namespace

Server::Server(std::shared_ptr<dnsblock::DnsBlock> blocker, std::shared_ptr<PeerCheck> trust)
    : blocker_(std::move(blocker)),
      trust_(std::move(trust)),
      clash_(std::make_shared<ClashManger>(blocker_)) {
  router_.Use(api::RequestErrorLogger());
  router_.Use(api::CrashReportMiddleware(api::AfterPanic::kAbortConnection));
  router_.Use(TrustedPeersOnly(trust_));

  router_.Add("GET", "/version", [](api::Context& ctx) -> errors::Status {
    ctx.JSON(200, {{"data", {{"version", kProtocolVersion}}}});
    return {};
  });

  auto clash = router_.MakeGroup("/clash");
  clash.GET("/", [this](api::Context& ctx) -> errors::Status {
    auto data = clash_->Data();
    if (!data) {
      Error(ctx, 400, "clash not executed");
    } else {
      ctx.JSON(200, {{"data", *data}});
    }
    return {};
  });
  clash.POST("/", [this](api::Context& ctx) -> errors::Status {
    auto data = api::ParseBody<ClashData>(ctx);
    if (!data || !DeclaredJson(ctx.request())) {
      Error(ctx, 400, "request error");
      return {};
    }
    auto copy = trust_->VerifiedCopy(data->BinaryPath);
    if (!copy) {
      Error(ctx, copy.error().HttpStatus().value_or(500),
            copy.error().HttpStatus() ? copy.error().HttpMessage() : copy.error().Text());
      return {};
    }
    const auto& peer = *ctx.request().peer;
    auto started =
        clash_->Start(*data, {static_cast<uid_t>(peer.uid), static_cast<gid_t>(peer.gid)},
                      fmt::format("/proc/self/fd/{}", *copy));
    ::close(*copy);  // the core holds its own reference once it runs
    return warpResponse(ctx, started);
  });
  clash.DELETE("/", [this](api::Context& ctx) {
    clash_->Stop();
    return warpResponse(ctx, {});
  });

  auto dns = router_.MakeGroup("/dnsblock");
  dns.PUT("/", [this](api::Context& ctx) {
    auto started = blocker_->Start(kTunnelName);
    if (!started) spdlog::info("dnsblock start error: {}", started.error());
    return warpResponse(ctx, started);
  });
  dns.DELETE("/", [this](api::Context& ctx) {
    auto stopped = blocker_->Stop();
    if (!stopped) spdlog::info("dnsblock stop error: {}", stopped.error());
    return warpResponse(ctx, stopped);
  });
}

errors::Status Server::Run(const std::string& socket_path) {
  auto http = api::HttpServer::ListenUnix(
      socket_path, [this](api::Request request) { return router_.Dispatch(std::move(request)); });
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
  serving->Serve();
  return {};
}

void Server::Stop() {
  clash_->Stop();
  std::lock_guard lock(mutex_);
  stopped_ = true;
  if (http_) http_->Stop();
}

errors::Result<std::shared_ptr<Server>> BuildServiceServer(Registry& registry) {
  auto blocker = MustInvoke<dnsblock::DnsBlock>(registry);
  auto list = std::filesystem::path(helper::GetExePath()).parent_path() / kTrustListName;
  auto trust = DigestTrust::Load(list.string());
  if (!trust) return std::unexpected(errors::Trace(trust.error()));
  return std::make_shared<Server>(blocker, *trust);
}

}  // namespace varnix::service
