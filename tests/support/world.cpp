/*
 * Runs the world script as a child, blocks until it prints one line of JSON, and keeps that as the
 * source of addresses for later calls. Destruction asks it to stop and waits up to 15 seconds.
 */
#include "support/world.h"

#include <signal.h>

#include <stdexcept>

#include "http/client.h"

namespace varnix::testing {

using std::chrono::seconds;

World::World(const std::string& scenario) {
  process_ = std::make_unique<Child>(
      "/usr/bin/env",
      std::vector<std::string>{"python3", VARNIX_SOURCE_DIR "/tools/world/world.py", "--scenario",
                               VARNIX_SOURCE_DIR "/tools/world/scenarios/" + scenario,
                               "--state-dir", state_.path().string()});
  auto line = process_->ReadLine(seconds(60));
  if (!line) throw std::runtime_error("the world did not get ready: " + process_->Stderr());
  info_ = nlohmann::json::parse(*line);
}

World::~World() {
  process_->Signal(SIGTERM);
  process_->Wait(seconds(15));
}

nlohmann::json World::SinkEvents() const {
  auto answer =
      http::BuildRestClient()->Do({.url = info_.at("sink_events_url").get<std::string>()});
  // A failed exchange throws, so a test cannot mistake it for an empty list of events.
  if (!answer || answer->status != 200) throw std::runtime_error("world: cannot read the sink");
  return nlohmann::json::parse(answer->body).at("events");
}

}  // namespace varnix::testing
