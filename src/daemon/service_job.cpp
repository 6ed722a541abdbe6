/*
 * Chooses the launchd or systemd job for a platform and holds what both share: the label they give
 * the service manager and the way they run its commands.
 */
#include "daemon/service_job.h"

#include <fmt/format.h>

#include "logging/logging.h"
#include "run/run.h"

namespace varnix::daemon {

std::unique_ptr<ServiceJob> NewDarwinServiceJob(std::string root);
std::unique_ptr<ServiceJob> NewLinuxServiceJob(std::string root);

std::string ServiceJob::Label() const {
  return fmt::format("{}.daemon", kIdentifierPrefix);
}

std::unique_ptr<ServiceJob> NewServiceJob(Platform platform, std::string root) {
  // Every platform other than Darwin gets the systemd job.
  if (platform == Platform::kDarwin) return NewDarwinServiceJob(std::move(root));
  return NewLinuxServiceJob(std::move(root));
}

errors::Status RunJobCommand(const std::string& program, std::vector<std::string> args) {
  return run::RunWithOutputs({.path = program, .args = std::move(args)}, logging::ChildStdoutFd(),
                             logging::ChildStderrFd());
}

}  // namespace varnix::daemon
