// The lookup routes of the local API: GET "/api/dns/srv" and GET "/api/dns/txt".
#pragma once

#include "core/registry.h"

namespace varnix::dns {

void BuildDNSRoute(Registry& registry);

}  // namespace varnix::dns
