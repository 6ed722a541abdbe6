// Running a command with administrator rights, and AppleScript. One runner per system:
// runas_darwin.cpp (an AppleScript the system asks the password for), runas_linux.cpp (pkexec).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/platform.h"
#include "errors/errors.h"
#include "run/run.h"

namespace varnix::runas {

// One POSIX shell word: single quotes, each inner ' written as '\''.
std::string ShellQuote(std::string_view word);
// The executable and every argument quoted, joined by single spaces.
std::string ShellCommandLine(const run::Command& cmd);
// do shell script "<command line, quoted>" with administrator privileges
std::string AdministratorScript(const run::Command& cmd);

// Decodes the native script runner's answer {"status": 1} or {"status": 0, "error": text}.
errors::Status DecodeScriptResult(std::string_view json_text);

// Runs AppleScript source text and blocks until it ends. The native runner is installed by the
// macOS shell; without one the source goes to "osascript".
using ScriptRunner = std::function<errors::Status(std::string_view source)>;
void SetScriptRunner(ScriptRunner runner);
errors::Status RunAppleScript(std::string_view source);

// Runs commands with administrator rights once the system has the user's consent.
class AdministratorRunner {
 public:
  virtual ~AdministratorRunner() = default;
  virtual errors::Status Run(const run::Command& cmd) = 0;
};

// macOS: AdministratorScript through RunAppleScript. Linux: `pkexec /bin/sh -c <command line>`.
std::unique_ptr<AdministratorRunner> NewDarwinRunner();
std::unique_ptr<AdministratorRunner> NewLinuxRunner();
std::unique_ptr<AdministratorRunner> For(Platform platform);

// Runs the command with administrator rights through the platform's runner.
errors::Status RunAs(const run::Command& cmd, Platform platform = kHostPlatform);

}  // namespace varnix::runas
