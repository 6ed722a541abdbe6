// The world's update feed as the update tests change it.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "doh_world.h"
#include "http/client.h"

namespace varnix::testing {

inline nlohmann::json WorldControl(const std::string& path, const nlohmann::json& body) {
  auto answer = http::BuildRestClient()->Do(
      {.method = "POST",
       .url = WorldEnvironment::world().info().at("control_url").get<std::string>() + path,
       .body = body.dump()});
  if (!answer) throw std::runtime_error("world: " + path + ": " + answer.error().Text());
  if (answer->status != 200) throw std::runtime_error("world: " + path + ": " + answer->body);
  return nlohmann::json::parse(answer->body);
}

// Replaces the feed's items (see the world's README for the fields).
inline void SetReleases(const std::vector<nlohmann::json>& releases) {
  WorldControl("/releases", {{"releases", releases}});
}
// The same, answering the items as the feed now serves them (packages filled in).
inline nlohmann::json SetReleasesAndRead(const std::vector<nlohmann::json>& releases) {
  return WorldControl("/releases", {{"releases", releases}}).at("releases");
}

inline void SetUpdateHostMode(const std::string& mode) {
  WorldControl("/host", {{"name", "update.nuvrel.test"}, {"mode", mode}, {"delay_ms", 0}});
}

inline nlohmann::json Release(const std::string& short_version, const std::string& os,
                              const std::string& date) {
  return {{"version", "9"}, {"short_version", short_version}, {"os", os}, {"pub_date", date}};
}

}  // namespace varnix::testing
