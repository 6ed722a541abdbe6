// Administrator runs on Linux: pkexec, which asks polkit for the user's consent.
#include <spdlog/spdlog.h>

#include "runas/runas.h"
#include "text/text.h"

namespace varnix::runas {
namespace {

// A failed privileged run reports what the tool printed (e.g. that the request was dismissed).
errors::Status StatusOf(const run::Output& out) {
  if (out.status) return {};
  auto text = text::TrimSpace(out.text);
  return std::unexpected(
      errors::Trace(errors::Error(text.empty() ? out.status.error().Text() : text)));
}

class PkexecRunner final : public AdministratorRunner {
 public:
  errors::Status Run(const run::Command& cmd) override {
    run::Command privileged{.path = "pkexec", .args = {"/bin/sh", "-c", ShellCommandLine(cmd)}};
    spdlog::info("{}", ShellCommandLine(privileged));
    return StatusOf(run::ExecOutput(privileged));
  }
};

}  // namespace

std::unique_ptr<AdministratorRunner> NewLinuxRunner() {
  return std::make_unique<PkexecRunner>();
}

}  // namespace varnix::runas
