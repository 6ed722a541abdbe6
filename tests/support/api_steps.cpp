/*
 * Plays a table of requests through one router in order, so later steps see earlier changes; a
 * mismatch is reported without stopping the rest.
 */
#include "support/api_steps.h"

#include <gtest/gtest.h>

namespace varnix::testing {

void ExpectSteps(api::Router& router, std::span<const ApiStep> steps) {
  for (const auto& s : steps) {
    auto response = router.Dispatch({.method = s.method, .target = s.target, .body = s.body});
    EXPECT_EQ(response.status, s.status) << s.method << " " << s.target << " " << s.body;
    EXPECT_EQ(response.body, s.answer) << s.method << " " << s.target << " " << s.body;
  }
}

}  // namespace varnix::testing
