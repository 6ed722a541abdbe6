// Starting the proxy core for a caller. Only this service's own core runs: the executable beside
// the daemon, pinned by the build's digest list. A start names its core by path ("bin_path"); that
// file must hold the same core. On Linux the core runs as the caller, with the network
// capabilities only; what runs is a sealed in-memory copy of what was checked.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "daemon/user_files.h"
#include "daemonapi/clash_data.h"
#include "errors/errors.h"

namespace varnix::daemon {

// Starts a checked core with the run's command line, standard input empty and standard output and
// error into the descriptor given; a core that cannot start gives the system's error.
using CoreStart = std::function<errors::Result<pid_t>(int output_fd)>;

class CoreLauncher {
 public:
  virtual ~CoreLauncher() = default;
  // Checks the run's core (slow: reads files, some with the requester's rights). A "bin_path"
  // that does not hold this service's core gives HttpStatus 403.
  virtual errors::Result<CoreStart> Prepare(const daemonapi::ClashData& data,
                                            const Requester& who) = 0;
};

inline constexpr const char* kTrustListName = "trusted-executables";
inline constexpr const char* kCoreName = "clash";

struct CoreFiles {
  std::string core;        // the core this service runs
  std::string trust_list;  // "<sha256 hex>  <name>" per line
};

// The core and the list beside `daemon_executable`.
CoreFiles CoreFilesBeside(const std::string& daemon_executable);

// The platform's launcher.
std::shared_ptr<CoreLauncher> NewCoreLauncher(CoreFiles files);

// The core's command line, "bin_path -m -d DIR -f FILE", as strings and as the null-terminated
// array exec takes (pointing into the strings). The controller's address and secret are in the
// profile file (see core_profile.h): every local user can read a command line.
struct CoreCommandLine {
  explicit CoreCommandLine(const daemonapi::ClashData& data);
  CoreCommandLine(const CoreCommandLine&) = delete;
  CoreCommandLine& operator=(const CoreCommandLine&) = delete;
  std::vector<std::string> args;
  std::vector<char*> argv;
};

// SHA-256 of everything readable from the descriptor, as lowercase hexadecimal.
errors::Result<std::string> Sha256Hex(int fd);

}  // namespace varnix::daemon
