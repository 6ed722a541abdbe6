/*
 * Puts links to one script on PATH under the names of four macOS tools and shares a folder with it
 * through MACOS_STATE. Tests set state.json beforehand and read it and calls.jsonl afterwards.
 */
#include "support/macos_tools.h"

#include <cstdlib>
#include <sstream>

namespace varnix::testing {

MacTools::MacTools()
    : state_env_("MACOS_STATE", dir_.path().string()),
      path_env_("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")) {
  std::filesystem::create_directories(dir_ / "bin");
  for (const char* tool : {"networksetup", "route", "scutil", "launchctl"}) {
    std::filesystem::create_symlink(VARNIX_SOURCE_DIR "/tests/support/macos_tools.py",
                                    dir_ / "bin" / tool);
  }
  // An empty object is written at once so that State can parse the file before a test has set
  // anything.
  SetState(nlohmann::json::object());
}

void MacTools::SetState(const nlohmann::json& state) {
  WriteFile(dir_ / "state.json", state.dump());
}

nlohmann::json MacTools::State() const {
  return nlohmann::json::parse(ReadFile(dir_ / "state.json"));
}

std::vector<std::vector<std::string>> MacTools::Calls() const {
  std::vector<std::vector<std::string>> calls;
  // Each line is a JSON array of strings. A missing file reads as empty text, giving no calls.
  std::istringstream lines(ReadFile(dir_ / "calls.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    calls.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
  }
  return calls;
}

void MacTools::ClearCalls() {
  std::filesystem::remove(dir_ / "calls.jsonl");
}

}  // namespace varnix::testing
