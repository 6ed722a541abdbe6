// Installing the daemon as a job of the system's service manager and removing it (see
// service_job.h for what each system's job is).
#pragma once

#include <memory>
#include <string>

#include "core/platform.h"
#include "daemon/service_job.h"
#include "errors/errors.h"

namespace varnix::daemon {

class Installer {
 public:
  // `root` prefixes every system path ("/" in production, a folder in tests).
  explicit Installer(Platform platform = kHostPlatform, std::string root = "/");

  const ServiceJob& job() const { return *job_; }
  std::string InstalledExecutable() const { return job_->InstalledExecutable(); }
  std::string JobFile() const { return job_->JobFile(); }
  std::string JobText() const { return job_->JobText(); }

  // Removes any earlier installation, copies `executable` and the files its job installs with it,
  // writes the job and starts it; every file is the superuser's, 0755 or 0644, whatever the
  // file-creation mask. Stops at the first failure.
  errors::Status Install(const std::string& executable);
  // Removes everything; each step's failure is ignored.
  void Uninstall();

 private:
  Platform platform_;
  std::string root_;
  std::unique_ptr<ServiceJob> job_;
};

}  // namespace varnix::daemon
