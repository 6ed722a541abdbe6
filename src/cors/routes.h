// The relay of the local API, POST "/api/cors/": the page asks the program to make an HTTP request
// for it, out of reach of the web view's cross-origin rules.
#pragma once

#include "core/registry.h"

namespace varnix::cors {

void BuildCorsRoute(Registry& registry);

}  // namespace varnix::cors
