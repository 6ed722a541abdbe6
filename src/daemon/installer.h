// Installing the daemon as a system service and removing it: a launchd job on macOS, a systemd
// unit on Linux (or a detached process where no systemd runs).
#pragma once

#include <string>

#include "core/errors.h"
#include "core/platform.h"

namespace varnix::service {

inline constexpr const char* kIdentifierPrefix = "com.nuvrelnetwork";

class Installer {
 public:
  // `root` prefixes every system path ("/" in production, a folder in tests).
  explicit Installer(Platform platform = kHostPlatform, std::string root = "/");

  std::string InstalledExecutable() const;
  std::string JobFile() const;
  std::string Label() const;
  // The launchd property list or the systemd unit.
  std::string JobText() const;

  // Removes any earlier installation, copies `executable` (on Linux with the core, the trust list
  // and polkit's action), writes the job and starts it; every file is the superuser's, 0755 or
  // 0644, whatever the file-creation mask. Stops at the first failure.
  errors::Status Install(const std::string& executable);
  // Removes everything; each step's failure is ignored.
  void Uninstall();

  std::string PolkitActionFile() const;
  // Where a daemon started without a service manager notes its pid.
  std::string PidFile() const;

 private:
  errors::Status StartDirectly(const std::string& program);
  void StopDirectlyStarted();

  Platform platform_;
  std::string root_;
};

}  // namespace varnix::service
