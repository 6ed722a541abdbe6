// The daemon's routes: "/version", the core's "/clash/" and DNS blocking's "/dnsblock/". The server
// admits a request (caller policy, limits) before any of them runs.
#pragma once

#include <memory>

#include "api/router.h"
#include "daemon/clash_manager.h"
#include "dnsblock/dnsblock.h"

namespace varnix::daemon {

void AddRoutes(api::Router& router, std::shared_ptr<ClashManger> manager);

}  // namespace varnix::daemon
