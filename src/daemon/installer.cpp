#include "daemon/installer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/clash_data.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/run.h"
#include "daemon/caller_policy.h"
#include "daemon/core_launcher.h"

namespace varnix::service {
namespace fs = std::filesystem;
namespace {

// Installed files get exactly these modes, whatever the installer's file-creation mask.
constexpr mode_t kProgramMode = 0755;
constexpr mode_t kDataMode = 0644;

errors::Status WriteFileWithMode(const std::string& path, const std::string& text, mode_t mode) {
  ::unlink(path.c_str());  // a file left by someone else keeps neither its owner nor its mode
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", path, errno));
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 ::fchmod(fd, mode) == 0;
  int saved = errno;
  ::close(fd);
  if (!written) return std::unexpected(errors::FromErrno("write", path, saved));
  return {};
}

errors::Status CopyWithMode(const std::string& from, const std::string& to, mode_t mode) {
  if (auto copied = helper::CopyFile(from, to); !copied) return copied;
  if (::chmod(to.c_str(), mode) != 0) return std::unexpected(errors::FromErrno("chmod", to, errno));
  return {};
}

errors::Status MakeDirectory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return errors::Fail(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  ::chmod(dir.c_str(), kProgramMode);
  return {};
}

// polkit's action for driving the daemon: granted to a user with an active local session.
std::string PolkitAction() {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration "
      "1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
      "<policyconfig>\n"
      "  <vendor>Nuvrel Network</vendor>\n"
      "  <action id=\"{}\">\n"
      "    <description>Connect and disconnect Nuvrel Network</description>\n"
      "    <message>Authentication is required to use the Nuvrel Network service</message>\n"
      "    <defaults>\n"
      "      <allow_any>no</allow_any>\n"
      "      <allow_inactive>no</allow_inactive>\n"
      "      <allow_active>yes</allow_active>\n"
      "    </defaults>\n"
      "  </action>\n"
      "</policyconfig>\n",
      kControlAction);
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
        "[Unit]\n"
        "Description=Nuvrel Network service\n"
        "After=network.target\n"
        "StartLimitIntervalSec=60\n"
        "StartLimitBurst=5\n"
        "\n"
        "[Service]\n"
        "ExecStart={}\n"
        "Restart=on-failure\n"
        "RestartSec=1\n"
        "RuntimeDirectory=nuvrel-network\n"
        "RuntimeDirectoryMode=0755\n"
        "UMask=0022\n"
        "LimitNOFILE=4096\n"
        "TasksMax=512\n"
        "NoNewPrivileges=yes\n"
        "ProtectSystem=full\n"
        "ProtectClock=yes\n"
        "ProtectKernelModules=yes\n"
        "ProtectKernelLogs=yes\n"
        "ProtectControlGroups=yes\n"
        "LockPersonality=yes\n"
        "RestrictRealtime=yes\n"
        "RestrictSUIDSGID=yes\n"
        "RestrictNamespaces=yes\n"
        "SystemCallArchitectures=native\n"
        "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_BIND_SERVICE CAP_NET_RAW CAP_SETUID "
        "CAP_SETGID "
        "CAP_SETPCAP CAP_KILL CAP_DAC_READ_SEARCH CAP_DAC_OVERRIDE CAP_FOWNER CAP_CHOWN\n"
        "# Left off, and why: ProtectHome= and PrivateTmp= (the core's profile, home and log are\n"
        "# in the user's home and are written with the user's rights), PrivateNetwork= and\n"
        "# RestrictAddressFamilies= (the core's tunnel and routes need every family, netlink "
        "too),\n"
        "# ProtectSystem=strict (the DNS settings in /etc are rewritten while blocking),\n"
        "# MemoryDenyWriteExecute= (not needed by us, but the core is an outside program).\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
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
  ::umask(022);
  auto target = fs::path(InstalledExecutable());
  auto bundle = fs::path(executable).parent_path();
  if (auto made = MakeDirectory(target.parent_path()); !made) return made;
  if (auto copied = CopyWithMode(executable, target.string(), kProgramMode); !copied) return copied;
  if (platform_ == Platform::kLinux) {
    // The daemon runs the core beside it, as pinned by the list that travels with it.
    for (auto [name, mode] : {std::pair{kTrustListName, kDataMode}, {kCoreName, kProgramMode}}) {
      auto copied =
          CopyWithMode((bundle / name).string(), (target.parent_path() / name).string(), mode);
      if (!copied) return copied;
    }
    if (auto made = MakeDirectory(fs::path(PolkitActionFile()).parent_path()); !made) return made;
    if (auto written = WriteFileWithMode(PolkitActionFile(), PolkitAction(), kDataMode); !written) {
      return written;
    }
  }
  if (auto made = MakeDirectory(fs::path(JobFile()).parent_path()); !made) return made;
  if (auto written = WriteFileWithMode(JobFile(), JobText(), kDataMode); !written) return written;
  if (platform_ == Platform::kDarwin) return RunCommand("launchctl", {"load", JobFile()});
  if (!SystemdRuns(root_)) return StartDirectly(target.string());
  if (auto reloaded = RunCommand("systemctl", {"daemon-reload"}); !reloaded) return reloaded;
  return RunCommand("systemctl", {"enable", "--now", Label() + ".service"});
}

// No service manager: the installed daemon runs on its own until the machine stops; its pid is
// noted so that removing it can stop it first.
errors::Status Installer::StartDirectly(const std::string& program) {
  spdlog::warn(
      "no systemd runs here: {} was started directly and will not start again after a restart",
      program);
  auto started = run::Start({.path = program}, helper::ChildStdoutFd(), helper::ChildStderrFd());
  if (!started) return std::unexpected(started.error());
  if (auto made = MakeDirectory(fs::path(PidFile()).parent_path()); !made) return made;
  return WriteFileWithMode(PidFile(), std::to_string(*started) + "\n", kDataMode);
}

// Stops the daemon noted at its start, when that process still runs the installed daemon.
void Installer::StopDirectlyStarted() {
  std::ifstream in(PidFile());
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return;
  // A pid reused by another program is left alone: the process must run the installed daemon
  // (as its program, or as the script its interpreter runs).
  std::ifstream cmdline(fmt::format("/proc/{}/cmdline", pid));
  std::string program, script;
  std::getline(cmdline, program, '\0');
  std::getline(cmdline, script, '\0');
  if (program != InstalledExecutable() && script != InstalledExecutable()) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50 && ::kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
}

std::string Installer::PidFile() const {
  return root_ + "run/nuvrel-network/orvald.pid";
}

std::string Installer::PolkitActionFile() const {
  return root_ + fmt::format("usr/share/polkit-1/actions/{}.policy", kControlAction);
}

void Installer::Uninstall() {
  ::unlink(JobFile().c_str());
  if (platform_ == Platform::kDarwin) {
    (void)RunCommand("launchctl", {"remove", Label()});
  } else if (SystemdRuns(root_)) {
    (void)RunCommand("systemctl", {"disable", "--now", Label() + ".service"});
    (void)RunCommand("systemctl", {"daemon-reload"});
  } else {
    StopDirectlyStarted();
  }
  auto dir = fs::path(InstalledExecutable()).parent_path();
  ::unlink(InstalledExecutable().c_str());
  if (platform_ == Platform::kLinux) {
    ::unlink((dir / kTrustListName).c_str());
    ::unlink((dir / kCoreName).c_str());
    ::unlink(PolkitActionFile().c_str());
    ::unlink(PidFile().c_str());
  }
  ::unlink((root_ + SocketPath(platform_).substr(1)).c_str());
}

}  // namespace varnix::service
