// macOS: a launchd job with the property list below, loaded with launchctl.
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

#include "daemon/service_job.h"
#include "run/run.h"
#include "text/text.h"

namespace varnix::daemon {
namespace {

// Paths are built by appending to the root without a separator, so the root must end in a slash:
// "/" gives "/Library/LaunchDaemons/...".
class LaunchdJob final : public ServiceJob {
 public:
  explicit LaunchdJob(std::string root) : ServiceJob(std::move(root)) {}

  std::string InstalledExecutable() const override {
    return root_ + fmt::format("Library/PrivilegedHelperTools/{}.daemon", kIdentifierPrefix);
  }
  std::string JobFile() const override {
    return root_ + fmt::format("Library/LaunchDaemons/{}.daemon.plist", kIdentifierPrefix);
  }
  std::string JobText() const override {
    // The job runs the installed path as the system will see it, without a test's root.
    auto program =
        "/" + std::filesystem::path(InstalledExecutable()).lexically_relative(root_).string();
    // The path is escaped because a character such as & would otherwise break the XML. KeepAlive
    // makes launchd start the daemon again whenever it exits, so stopping it for good means
    // removing the job, as Unload does.
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "<key>KeepAlive</key>\n<true/>\n"
        "<key>Label</key>\n<string>{0}</string>\n"
        "<key>ProcessType</key>\n<string>Standard</string>\n"
        "<key>Program</key>\n<string>{1}</string>\n"
        "<key>ProgramArguments</key>\n<array/>\n"
        "<key>AssociatedBundleIdentifiers</key>\n<string>{2}.client</string>\n"
        "<key>RunAtLoad</key>\n<true/>\n"
        "<key>StandardErrorPath</key>\n<string>/tmp/{2}.daemon.stderr</string>\n"
        "<key>StandardOutPath</key>\n<string>/tmp/{2}.daemon.stdout</string>\n"
        "</dict>\n</plist>",
        Label(), text::XmlEscape(program), kIdentifierPrefix);
  }
  // The installed daemon alone: the core it starts is checked by its signature.
  std::vector<InstalledFile> Files() const override {
    // With no source name, the installer writes the text instead of copying a file.
    return {{.path = JobFile(), .mode = 0644, .text = JobText()}};
  }
  errors::Status Load() override { return RunJobCommand("launchctl", {"load", JobFile()}); }
  // The plist goes first, so launchd finds nothing to load at the next boot even if the remove
  // command fails. That command names the job by label and does not need the file.
  void Unload() override {
    ::unlink(JobFile().c_str());
    (void)RunJobCommand("launchctl", {"remove", Label()});
  }
  bool Exists() const override {
    std::error_code ec;
    // The error code overloads keep a path that cannot be examined from throwing; it counts as not
    // installed.
    if (!std::filesystem::exists(JobFile(), ec) || std::filesystem::is_directory(JobFile(), ec)) {
      return false;
    }
    // The plist alone does not prove that launchd knows the job, so its state dump is searched for
    // the label. A failed or timed-out dump also reads as not installed.
    auto out = run::ExecOutput(
        {.path = "launchctl", .args = {"dumpstate"}, .timeout = run::kToolDeadline});
    return out.status && out.text.find(Label()) != std::string::npos;
  }
};

}  // namespace

std::unique_ptr<ServiceJob> NewDarwinServiceJob(std::string root) {
  return std::make_unique<LaunchdJob>(std::move(root));
}

}  // namespace varnix::daemon
