// Delay tests: one HTTP request through a node, timed.
#pragma once

#include <chrono>
#include <string>

#include "errors/errors.h"
#include "profile.h"

namespace refcore {

// Milliseconds until the answer's head arrived for a GET of `url` through `node` (any status
// counts); fails when the node cannot reach the URL within `timeout`.
varnix::errors::Result<int> MeasureDelay(const Proxy& node, const std::string& url,
                                         std::chrono::milliseconds timeout);

}  // namespace refcore
