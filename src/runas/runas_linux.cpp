// Administrator runs on Linux: pkexec, which asks polkit for the user's consent. The program is
// named to pkexec directly, without a shell: polkit's action for a program (such as installing the
// daemon) applies only when pkexec runs exactly that program.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "runas/runas.h"
#include "text/text.h"

namespace varnix::runas {
namespace {

// pkexec's own exit codes: the user closed the authentication dialog, or polkit did not grant
// the right (a wrong password, no administrator, no agent to ask).
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorised = 127;

// A failed privileged run says whether the rights were refused, with what the tool printed.
errors::Status StatusOf(const run::Output& out) {
  if (out.status) return {};
  auto printed = std::string(text::TrimSpace(out.text));
  std::string reason;
  switch (out.exit_code) {
    case kPkexecDismissed:
      reason = "the administrator authentication was dismissed";
      break;
    case kPkexecNotAuthorised:
      reason = "administrator rights were not granted";
      break;
    default:
      reason = printed.empty() ? out.status.error().Text() : printed;
      printed.clear();
  }
  if (!printed.empty()) reason = fmt::format("{} ({})", reason, printed);
  return std::unexpected(errors::Trace(errors::Error(reason)));
}

class PkexecRunner final : public AdministratorRunner {
 public:
  errors::Status Run(const run::Command& cmd) override {
    run::Command privileged{.path = "pkexec", .args = {cmd.path}};
    privileged.args.insert(privileged.args.end(), cmd.args.begin(), cmd.args.end());
    spdlog::info("{}", ShellCommandLine(privileged));
    return StatusOf(run::ExecOutput(privileged));
  }
};

}  // namespace

std::unique_ptr<AdministratorRunner> NewLinuxRunner() {
  return std::make_unique<PkexecRunner>();
}

}  // namespace varnix::runas
