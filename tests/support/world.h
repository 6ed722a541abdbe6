// The simulated outside world (tools/world) as a child process of a test: provider API, DNS over
// HTTPS, update feed and the crash-report sink, on loopback with a test CA of its own.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/temp_dir.h"

namespace varnix::testing {

class World {
 public:
  // Runs a scenario of tools/world/scenarios in a fresh state directory and waits for its ready
  // line.
  explicit World(const std::string& scenario = "default.json");
  ~World();  // stops it with SIGTERM
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // The ready line: ports, URLs, "settings_file", "ca_file", ...
  const nlohmann::json& info() const { return info_; }
  // The settings override pointing our programs at this world.
  std::string SettingsFile() const { return info_.at("settings_file"); }
  // What the crash-report sink has stored so far, oldest first.
  nlohmann::json SinkEvents() const;

 private:
  TempDir state_;
  std::unique_ptr<Child> process_;
  nlohmann::json info_;
};

}  // namespace varnix::testing
