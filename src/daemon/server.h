// The daemon's API on its Unix socket: the core routes "/clash/", the DNS routes "/dnsblock/" and
// "/version". Every route but the version answers only to callers the policy allows, checked from
// the request's head before its body is read, under explicit connection, time and size limits.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "api/http_server.h"
#include "api/router.h"
#include "core/registry.h"
#include "daemon/caller_policy.h"
#include "daemon/clash_manager.h"
#include "daemon/core_launcher.h"
#include "daemon/subordinate_ids.h"
#include "dnsblock/dnsblock.h"

namespace varnix::daemon {

// What one caller may hold and send.
inline constexpr api::ServerLimits kDaemonLimits{
    .max_connections = 128,
    .max_connections_per_uid = 16,
    .reserved_for_root = 16,
    .reserved_for_trusted = 32,  // for users polkit granted lately: two apps' worth
    .max_body_bytes = 4u << 20,  // a profile is the largest legitimate request
    .head_timeout = std::chrono::seconds(5),
    .idle_timeout = std::chrono::seconds(30),
    .body_timeout = std::chrono::seconds(10),
    .max_buffered_body_bytes = 16u << 20,  // four of the largest at once
};

class Server {
 public:
  // `subordinate_ids`: the file of the users' subordinate uid ranges, whose connections count
  // against their owner's share.
  Server(std::shared_ptr<dnsblock::DnsBlock> blocker, std::shared_ptr<CallerPolicy> policy,
         std::shared_ptr<CoreLauncher> launcher, api::ServerLimits limits = kDaemonLimits,
         std::filesystem::path subordinate_ids = kSubordinateIdsFile);

  // Listens on `socket_path` (a stale socket file is replaced; mode 0777; a missing folder is
  // made, 0755) and serves until Stop, or returns why it cannot serve.
  errors::Status Run(const std::string& socket_path = daemonapi::SocketPath());
  // Stops the core, switches DNS blocking off, then stops the server.
  void Stop();
  api::Router& router() { return router_; }
  ClashManger& clash() { return *clash_; }

 private:
  api::Admission Admit(const api::Request& head) const;

  std::shared_ptr<dnsblock::DnsBlock> blocker_;
  std::shared_ptr<CallerPolicy> policy_;
  std::shared_ptr<ClashManger> clash_;
  api::ServerLimits limits_;
  std::shared_ptr<SubordinateIds> subordinate_ids_;
  api::Router router_;
  std::mutex mutex_;
  std::unique_ptr<api::HttpServer> http_;
  bool stopped_ = false;
};

// Provider: the server with the registry's DNS blocker, the platform's caller policy and the core
// beside the daemon.
errors::Result<std::shared_ptr<Server>> BuildServiceServer(Registry& registry);

}  // namespace varnix::daemon
