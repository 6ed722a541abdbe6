// GET "/api/platform/info": the platform, architecture and system version the page adapts to.
#pragma once

#include "core/registry.h"

namespace varnix::platform {

void BuildPlatformRoute(Registry& registry);

}  // namespace varnix::platform
