/*
 * Captures the text and status of a single netstat run.
 */
#include "report/route_info.h"

namespace varnix::report {

run::Output GetRouteInfoDarwin() {
  return run::ExecOutput({.path = "netstat", .args = {"-rn"}, .timeout = run::kToolDeadline});
}

}  // namespace varnix::report
