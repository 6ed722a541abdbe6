/*
 * Steers the simulated world's upstreams over its HTTP control address and holds the one world
 * that a test program shares. Names, URLs and the echo host are read from the world's info, so the
 * helpers need a World that has started. The environment's SetUp creates it before any test runs,
 * and world() is valid only until TearDown.
 */
#include "doh_world.h"

#include <stdlib.h>

#include <memory>
#include <stdexcept>

#include "dns/client.h"
#include "http/client.h"

namespace varnix::testing {
namespace {

std::unique_ptr<World> the_world;

}  // namespace

std::string EchoBase(const World& world) {
  return "https://" + world.info().at("echo_host").get<std::string>();
}

std::vector<std::string> UpstreamNames(const World& world) {
  std::vector<std::string> names;
  // Object keys of nlohmann::json iterate sorted, so the names come in alphabetical order.
  for (const auto& [name, url] : world.info().at("doh_upstreams").items()) names.push_back(name);
  return names;
}

std::vector<std::string> UpstreamUrls(const World& world, const std::vector<std::string>& names) {
  std::vector<std::string> urls;
  for (const auto& name : names) urls.push_back(world.info().at("doh_upstreams").at(name));
  return urls;
}

void SetUpstream(const World& world, const std::string& name, const std::string& mode,
                 int delay_ms) {
  nlohmann::json body = {{"name", name}, {"mode", mode}, {"delay_ms", delay_ms}};
  auto answer = http::BuildRestClient()->Do(
      {.method = "POST",
       .url = world.info().at("control_url").get<std::string>() + "/upstream",
       .body = body.dump()});
  // Throws, since a test on an upstream in the wrong mode would prove nothing.
  if (!answer || answer->status != 200) throw std::runtime_error("world: cannot set " + name);
}

void ResetUpstreams(const World& world) {
  for (const auto& name : UpstreamNames(world)) SetUpstream(world, name, "normal");
}

void WorldEnvironment::SetUp() {
  the_world = std::make_unique<World>();
  ::setenv("VARNIX_SETTINGS_FILE", the_world->SettingsFile().c_str(), 1);
  // Comes after the settings variable is set, because the resolver is to use this world's
  // upstreams.
  dns::InitDNSoverHTTPS();
}

void WorldEnvironment::TearDown() {
  the_world.reset();
}

World& WorldEnvironment::world() {
  return *the_world;
}

}  // namespace varnix::testing
