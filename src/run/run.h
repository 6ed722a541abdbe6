// Running other programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace varnix::run {

// A prepared command: `path` (looked up on PATH when it has no slash) run with `args`.
struct Command {
  std::string path;
  std::vector<std::string> args;
  // Replaces the environment when set; the current environment otherwise.
  std::optional<std::vector<std::string>> env;
  std::string dir;    // working directory; the current one when empty
  std::string argv0;  // the program's name for itself; `path` when empty
  // ExecOutput only: when set, the program runs in a process group of its own, and the whole
  // group is killed once it has run this long (a hung system tool must not hold its caller).
  std::chrono::milliseconds timeout{0};
};

// How long a system tool that answers at once (a settings, network or service query) may take
// before it counts as hung and is killed.
inline constexpr std::chrono::seconds kToolDeadline{10};

// Runs the command with standard output and error into one buffer, in arrival order, and waits.
// Returns the text (also when the command fails) and an error for a start failure or a failure
// status ("exit status N", "signal: <name>", "timed out after N ms").
struct Output {
  std::string text;
  errors::Status status;
  int exit_code = 0;  // -1 when the command did not start or a signal ended it
};
Output ExecOutput(const Command& cmd);

// Starts the command with the given standard output and error and waits for it.
errors::Status RunWithOutputs(const Command& cmd, int stdout_fd, int stderr_fd);

// Starts the command and returns its pid; the caller waits. Standard input is `stdin_fd`, or
// /dev/null when it is -1.
errors::Result<pid_t> Start(const Command& cmd, int stdout_fd, int stderr_fd, int stdin_fd = -1);

// Waits for a started process and turns its exit into a status.
errors::Status Wait(pid_t pid);

// The text of an exit as a wait status reports it.
std::string ExitText(int wait_status);

}  // namespace varnix::run
