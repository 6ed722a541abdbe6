#include "daemon/installer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/clash_data.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/run.h"
#include "daemon/peer_check.h"

namespace varnix::service {
namespace fs = std::filesystem;
namespace {

errors::Status WriteFileWithMode(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", path, errno));
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int saved = errno;
  ::close(fd);
  if (!written) return std::unexpected(errors::FromErrno("write", path, saved));
  return {};
}

// Runs a service-manager command with the daemon's own outputs.
errors::Status RunCommand(const std::string& program, std::vector<std::string> args) {
  return run::RunWithOutputs({.path = program, .args = std::move(args)}, helper::ChildStdoutFd(),
                             helper::ChildStderrFd());
}

bool SystemdRuns(const std::string& root) {
  return fs::is_directory(root + "run/systemd/system");
}

}  // namespace

Installer::Installer(Platform platform, std::string root)
    : platform_(platform), root_(std::move(root)) {}

std::string Installer::Label() const {
  return fmt::format("{}.daemon", kIdentifierPrefix);
}

std::string Installer::InstalledExecutable() const {
  if (platform_ == Platform::kDarwin) {
    return root_ + fmt::format("Library/PrivilegedHelperTools/{}.daemon", kIdentifierPrefix);
  }
  return root_ + fmt::format("usr/local/lib/nuvrel-network/{}.daemon", kIdentifierPrefix);
}

std::string Installer::JobFile() const {
  if (platform_ == Platform::kDarwin) {
    return root_ + fmt::format("Library/LaunchDaemons/{}.daemon.plist", kIdentifierPrefix);
  }
  return root_ + fmt::format("etc/systemd/system/{}.daemon.service", kIdentifierPrefix);
}

std::string Installer::JobText() const {
  // The job runs the installed path as the system will see it, without our test root.
  auto program = "/" + fs::path(InstalledExecutable()).lexically_relative(root_).string();
  if (platform_ == Platform::kLinux) {
    return fmt::format(
        "[Unit]\nDescription=Nuvrel Network service\nAfter=network.target\n\n"
        "[Service]\nExecStart={}\nRestart=always\n\n[Install]\nWantedBy=multi-user.target\n",
        program);
  }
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
      Label(), program, kIdentifierPrefix);
}

errors::Status Installer::Install(const std::string& executable) {
  Uninstall();
  auto target = fs::path(InstalledExecutable());
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec)
    return errors::Fail(fmt::format("mkdir {}: {}", target.parent_path().string(), ec.message()));
  if (auto copied = helper::CopyFile(executable, target.string()); !copied) return copied;
  // The daemon trusts what the build pinned; the list travels with it and stays the superuser's.
  auto list = fs::path(executable).parent_path() / kTrustListName;
  auto installed_list = (target.parent_path() / kTrustListName).string();
  if (auto copied = helper::CopyFile(list.string(), installed_list); !copied) return copied;
  ::chmod(installed_list.c_str(), 0644);
  fs::create_directories(fs::path(JobFile()).parent_path(), ec);
  if (auto written = WriteFileWithMode(JobFile(), JobText(), 0644); !written) return written;
  ::chmod(JobFile().c_str(), 0644);
  if (platform_ == Platform::kDarwin) return RunCommand("launchctl", {"load", JobFile()});
  if (!SystemdRuns(root_)) {
    // No service manager: the installed daemon runs on its own until the machine stops.
    spdlog::warn(
        "no systemd runs here: {} was started directly and will not start again after a restart",
        target.string());
    auto started =
        run::Start({.path = target.string()}, helper::ChildStdoutFd(), helper::ChildStderrFd());
    if (!started) return std::unexpected(started.error());
    return {};
  }
  if (auto reloaded = RunCommand("systemctl", {"daemon-reload"}); !reloaded) return reloaded;
  return RunCommand("systemctl", {"enable", "--now", Label() + ".service"});
}

void Installer::Uninstall() {
  ::unlink(JobFile().c_str());
  if (platform_ == Platform::kDarwin) {
    (void)RunCommand("launchctl", {"remove", Label()});
  } else if (SystemdRuns(root_)) {
    (void)RunCommand("systemctl", {"disable", "--now", Label() + ".service"});
    (void)RunCommand("systemctl", {"daemon-reload"});
  }
  ::unlink(InstalledExecutable().c_str());
  ::unlink((fs::path(InstalledExecutable()).parent_path() / kTrustListName).c_str());
  ::unlink((root_ + SocketPath().substr(1)).c_str());
}

}  // namespace varnix::service
