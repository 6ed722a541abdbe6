/*
 * Serves the daemon's routes on a Unix socket and ties together the core manager, the DNS blocker
 * and the caller policy. Admit judges a request by its head, and the router dispatches it to the
 * routes. Run opens the listener and serves; Stop, meant for another thread, stops the cores,
 * restores DNS and then stops the listener. The two share http_ and stopped_ under one mutex, so
 * either may come first.
 */
#include "daemon/server.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "api/backend.h"
#include "daemon/routes.h"
#include "os/paths.h"

namespace varnix::daemon {
namespace {

api::Response Refusal(int status, const std::string& text) {
  return {.status = status,
          .headers = {{"Content-Type", "application/json; charset=UTF-8"}},
          .body = nlohmann::json{{"error", text}}.dump(),
          .written = true};
}

}  // namespace

// The initializer of clash_ reads blocker_, so the class must declare blocker_ before it; both
// then share one blocker.
Server::Server(std::shared_ptr<dnsblock::DnsBlock> blocker, std::shared_ptr<CallerPolicy> policy,
               std::shared_ptr<CoreLauncher> launcher, api::ServerLimits limits,
               std::filesystem::path subordinate_ids)
    : blocker_(std::move(blocker)),
      policy_(std::move(policy)),
      clash_(std::make_shared<ClashManger>(blocker_, std::move(launcher))),
      limits_(limits),
      subordinate_ids_(std::make_shared<SubordinateIds>(std::move(subordinate_ids))) {
  router_.Use(api::RequestErrorLogger());
  router_.Use(api::CrashReportMiddleware(api::AfterPanic::kAbortConnection));

  AddRoutes(router_, clash_);
}

api::Admission Server::Admit(const api::Request& head) const {
  // Settled before the peer is looked at, so this query needs no known caller; another method on
  // the same path takes the full check.
  if (head.method == "GET" && head.Path() == "/version") return {.granted = false};
  if (!head.peer) return {.refusal = Refusal(403, "the connecting process cannot be examined")};
  Caller caller{.pid = head.peer->pid,
                .uid = head.peer->uid,
                .gid = head.peer->gid,
                .start_time = head.peer->start_time,
                .audit_token = head.peer->audit_token};
  if (auto allowed = policy_->Authorize(caller); !allowed) {
    spdlog::warn("refused {} {} from uid {}: {}", head.method, head.target, caller.uid,
                 allowed.error().Text());
    return {.refusal = Refusal(403, allowed.error().Text())};
  }
  return {};
}

errors::Status Server::Run(const std::string& socket_path) {
  auto folder = std::filesystem::path(socket_path).parent_path();
  // The chmod restores bits the file-creation mask took away, and only on a folder created here;
  // an existing one keeps its mode.
  if (::mkdir(folder.c_str(), 0755) == 0) ::chmod(folder.c_str(), 0755);
  auto http = api::HttpServer::ListenUnix(
      socket_path, [this](api::Request request) { return router_.Dispatch(std::move(request)); },
      {.limits = limits_,
       .gate = [this](const api::Request& head) { return Admit(head); },
       .account = [ids = subordinate_ids_](uid_t uid) { return ids->OwnerOf(uid); },
       .trusted = [policy = policy_](uid_t uid) { return policy->Trusted(uid); }});
  if (!http) return std::unexpected(http.error());
  // Connecting to a Unix socket takes write permission on it, so this mode lets every local user
  // connect and leaves the choice to Admit.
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
  // Called outside the lock, because Stop needs the same mutex to reach http_.
  return serving->Serve();
}

void Server::Stop() {
  clash_->StopAll();
  // No core carries DNS any more: the machine gets its own servers back.
  if (auto restored = blocker_->Stop(); !restored) {
    spdlog::error("put back DNS at stop: {}", restored.error());
  }
  std::lock_guard lock(mutex_);
  // Set even while http_ is still empty, so that a Run still starting up returns without serving.
  stopped_ = true;
  if (http_) http_->Stop();
}

errors::Result<std::shared_ptr<Server>> BuildServiceServer(Registry& registry) {
  auto blocker = registry.Invoke<dnsblock::DnsBlock>();
  if (!blocker) return std::unexpected(errors::Trace(blocker.error()));
  return std::make_shared<Server>(*blocker, NewCallerPolicy(),
                                  NewCoreLauncher(CoreFilesBeside(os::GetExePath())));
}

}  // namespace varnix::daemon
