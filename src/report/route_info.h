// The routing table of the machine for the diagnostic report, as the platform's tools print it.
#pragma once

#include "core/platform.h"
#include "run/run.h"

namespace varnix::report {

// The tools' standard output and error together, and the first failure of a tool.
run::Output GetRouteInfoDarwin();  // netstat -rn
run::Output GetRouteInfoLinux();   // ip route, then ip -6 route

inline run::Output GetRouteInfo(Platform platform = kHostPlatform) {
  return platform == Platform::kDarwin ? GetRouteInfoDarwin() : GetRouteInfoLinux();
}

}  // namespace varnix::report
