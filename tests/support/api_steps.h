// Tables of local API requests with the answers they must get.
#pragma once

#include <span>

#include "api/router.h"

namespace varnix::testing {

struct ApiStep {
  const char* method;
  const char* target;
  const char* body;
  int status;
  const char* answer;
};

// Sends each step through the router, in order, and checks its status and body.
void ExpectSteps(api::Router& router, std::span<const ApiStep> steps);

}  // namespace varnix::testing
