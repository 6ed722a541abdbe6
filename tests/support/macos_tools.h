// Stand-ins for the macOS tools (networksetup, route, scutil, launchctl) first on PATH for the life
// of the object, with the machine's state in a temporary folder and every call recorded.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace varnix::testing {

class MacTools {
 public:
  MacTools();

  // The state the tools read and change (members in support/macos_tools.py).
  void SetState(const nlohmann::json& state);
  nlohmann::json State() const;
  // Every call so far: the tool's name, then its arguments.
  std::vector<std::vector<std::string>> Calls() const;
  void ClearCalls();

 private:
  TempDir dir_;
  ScopedEnv state_env_;
  ScopedEnv path_env_;
};

}  // namespace varnix::testing
