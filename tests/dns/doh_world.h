// The world's DNS-over-HTTPS upstreams and echo host as DNS and relay tests use them, and a test
// environment that starts one world for the whole program and points this process at it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/world.h"

namespace varnix::testing {

// "https://echo.world.test:<port>"
std::string EchoBase(const World& world);
std::vector<std::string> UpstreamNames(const World& world);
// The DoH URLs of the named upstreams, in the order given.
std::vector<std::string> UpstreamUrls(const World& world, const std::vector<std::string>& names);
// Sets an upstream's mode ("normal", "dead", "garbage", ...) and delay before each answer.
void SetUpstream(const World& world, const std::string& name, const std::string& mode,
                 int delay_ms = 0);
// Every upstream back to "normal" without delay.
void ResetUpstreams(const World& world);

// One world for the whole test program: VARNIX_SETTINGS_FILE names its settings before anything
// reads them, and the DNS-over-HTTPS resolver is installed over its upstreams.
class WorldEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  static World& world();
};

}  // namespace varnix::testing
