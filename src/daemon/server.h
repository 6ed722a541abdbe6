// The daemon's API on its Unix socket: the core routes "/clash/", the DNS routes "/dnsblock/" and
// "/version", open only to this build's own programs.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "api/http_server.h"
#include "api/router.h"
#include "core/registry.h"
#include "daemon/clash_manager.h"
#include "daemon/dnsblock.h"
#include "daemon/peer_check.h"

namespace varnix::service {

class Server {
 public:
  Server(std::shared_ptr<dnsblock::DnsBlock> blocker, std::shared_ptr<PeerCheck> trust);

  // Listens on `socket_path` (a stale socket file is replaced; mode 0777) and serves until Stop.
  errors::Status Run(const std::string& socket_path = SocketPath());
  // Stops the core, then the server.
  void Stop();
  api::Router& router() { return router_; }
  ClashManger& clash() { return *clash_; }

 private:
  std::shared_ptr<dnsblock::DnsBlock> blocker_;
  std::shared_ptr<PeerCheck> trust_;
  std::shared_ptr<ClashManger> clash_;
  api::Router router_;
  std::mutex mutex_;
  std::unique_ptr<api::HttpServer> http_;
  bool stopped_ = false;
};

// Provider: the server with the registry's DNS blocker and the trust list beside the daemon.
errors::Result<std::shared_ptr<Server>> BuildServiceServer(Registry& registry);

}  // namespace varnix::service
