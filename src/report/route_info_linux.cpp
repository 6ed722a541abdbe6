/*
 * Runs ip twice, one run after the other, and merges both results.
 */
#include "report/route_info.h"

namespace varnix::report {

run::Output GetRouteInfoLinux() {
  auto v4 = run::ExecOutput({.path = "ip", .args = {"route"}, .timeout = run::kToolDeadline});
  auto v6 = run::ExecOutput({.path = "ip", .args = {"-6", "route"}, .timeout = run::kToolDeadline});
  // A failed first run hides the second's error, but both texts are kept.
  return {.text = v4.text + v6.text, .status = v4.status ? v6.status : v4.status};
}

}  // namespace varnix::report
