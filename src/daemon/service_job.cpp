#include "daemon/service_job.h"

#include <fmt/format.h>

#include "core/logging.h"
#include "core/run.h"

namespace varnix::service {

std::unique_ptr<ServiceJob> NewDarwinServiceJob(std::string root);
std::unique_ptr<ServiceJob> NewLinuxServiceJob(std::string root);

std::string ServiceJob::Label() const {
  return fmt::format("{}.daemon", kIdentifierPrefix);
}

std::unique_ptr<ServiceJob> NewServiceJob(Platform platform, std::string root) {
  if (platform == Platform::kDarwin) return NewDarwinServiceJob(std::move(root));
  return NewLinuxServiceJob(std::move(root));
}

errors::Status RunJobCommand(const std::string& program, std::vector<std::string> args) {
  return run::RunWithOutputs({.path = program, .args = std::move(args)}, helper::ChildStdoutFd(),
                             helper::ChildStderrFd());
}

}  // namespace varnix::service
