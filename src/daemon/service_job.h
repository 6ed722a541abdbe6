// The daemon as a job of the system's service manager: where it is installed, the files installed
// with it, its job file, starting and stopping the job, and whether it is installed. The installer
// and the app's check for an installed daemon both go through it, so each name exists once.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/platform.h"
#include "errors/errors.h"

namespace varnix::daemon {

inline constexpr const char* kIdentifierPrefix = "com.nuvrelnetwork";

// A file installed with the daemon: copied from beside the running executable (`text` empty) or
// written with `text`.
struct InstalledFile {
  std::string path;
  mode_t mode;
  std::string source_name;  // copied from the bundle under this name
  std::string text;         // written, when there is no source
};

class ServiceJob {
 public:
  virtual ~ServiceJob() = default;
  // "com.nuvrelnetwork.daemon".
  std::string Label() const;
  virtual std::string InstalledExecutable() const = 0;
  virtual std::string JobFile() const = 0;
  virtual std::string JobText() const = 0;
  // What is installed besides the executable, the job file last.
  virtual std::vector<InstalledFile> Files() const = 0;
  // Starts the installed job.
  virtual errors::Status Load() = 0;
  // Stops the job and removes the job file; failures are ignored.
  virtual void Unload() = 0;
  // The job file exists and the service manager knows the job.
  virtual bool Exists() const = 0;
  // Folders that exist only for this installation, removed after its files once they are empty.
  virtual std::vector<std::string> OwnFolders() const { return {}; }

 protected:
  explicit ServiceJob(std::string root) : root_(std::move(root)) {}
  std::string root_;  // prefixes every system path: "/" in production, a folder in tests
};

std::unique_ptr<ServiceJob> NewServiceJob(Platform platform = kHostPlatform,
                                          std::string root = "/");

// Runs a service-manager command with the daemon's own outputs.
errors::Status RunJobCommand(const std::string& program, std::vector<std::string> args);

}  // namespace varnix::daemon
