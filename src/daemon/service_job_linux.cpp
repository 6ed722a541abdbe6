// Linux: a hardened systemd unit, or where no systemd runs, the daemon started directly with its
// pid noted so that removing it can stop it first. The daemon runs the core beside it, pinned by
// the list that travels with it; polkit's action says who may drive it.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon/caller_policy.h"
#include "daemon/control_policy.h"
#include "daemon/core_launcher.h"
#include "daemon/service_job.h"
#include "logging/logging.h"
#include "run/run.h"

namespace varnix::daemon {
namespace {

namespace fs = std::filesystem;

class SystemdJob final : public ServiceJob {
 public:
  explicit SystemdJob(std::string root) : ServiceJob(std::move(root)) {}

  std::string InstalledExecutable() const override {
    return root_ + fmt::format("usr/local/lib/nuvrel-network/{}.daemon", kIdentifierPrefix);
  }
  std::string JobFile() const override {
    return root_ + fmt::format("etc/systemd/system/{}.daemon.service", kIdentifierPrefix);
  }
  std::string JobText() const override {
    // The job runs the installed path as the system will see it, without a test's root.
    auto program = "/" + fs::path(InstalledExecutable()).lexically_relative(root_).string();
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
        "LimitNOFILE=4096:524288\n"
        "TasksMax=512\n"
        "NoNewPrivileges=yes\n"
        "ProtectSystem=yes\n"
        "ProtectKernelModules=yes\n"
        "ProtectKernelLogs=yes\n"
        "ProtectControlGroups=yes\n"
        "LockPersonality=yes\n"
        "RestrictRealtime=yes\n"
        "RestrictSUIDSGID=yes\n"
        "RestrictNamespaces=yes\n"
        "SystemCallArchitectures=native\n"
        "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_SETUID "
        "CAP_SETGID "
        "CAP_SETPCAP CAP_KILL CAP_DAC_READ_SEARCH CAP_DAC_OVERRIDE CAP_FOWNER CAP_CHOWN\n"
        "# Left off, and why: ProtectHome= and PrivateTmp= (the core's profile, home and log are\n"
        "# in the user's home and are written with the user's rights), PrivateNetwork= and\n"
        "# ProtectClock= (some systemd versions then deny /dev/net/tun to the core),\n"
        "# RestrictAddressFamilies= (the core's tunnel and routes need every family, netlink "
        "too),\n"
        "# ProtectSystem=full or strict (the resolver file in /etc is rewritten while DNS "
        "blocking\n"
        "# is on, and the saved DNS settings live in /var/lib),\n"
        "# MemoryDenyWriteExecute= (not needed by us, but the core is an outside program).\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        program);
  }
  std::vector<InstalledFile> Files() const override {
    auto dir = fs::path(InstalledExecutable()).parent_path();
    return {{.path = (dir / kTrustListName).string(), .mode = 0644, .source_name = kTrustListName},
            {.path = (dir / kCoreName).string(), .mode = 0755, .source_name = kCoreName},
            {.path = PolkitActionFile(), .mode = 0644, .text = kControlPolicyText},
            {.path = JobFile(), .mode = 0644, .text = JobText()}};
  }
  errors::Status Load() override {
    if (!SystemdRuns()) return StartDirectly();
    if (auto reloaded = RunJobCommand("systemctl", {"daemon-reload"}); !reloaded) return reloaded;
    return RunJobCommand("systemctl", {"enable", "--now", Label() + ".service"});
  }
  void Unload() override {
    ::unlink(JobFile().c_str());
    if (SystemdRuns()) {
      (void)RunJobCommand("systemctl", {"disable", "--now", Label() + ".service"});
      (void)RunJobCommand("systemctl", {"daemon-reload"});
    } else {
      StopDirectlyStarted();
    }
    ::unlink(PidFile().c_str());
  }
  bool Exists() const override {
    std::error_code ec;
    if (!fs::is_regular_file(JobFile(), ec)) return false;
    auto out = run::ExecOutput({.path = "systemctl",
                                .args = {"list-unit-files", "--no-legend", Label() + ".service"},
                                .timeout = run::kToolDeadline});
    return out.status && out.text.find(Label()) != std::string::npos;
  }

  std::vector<std::string> OwnFolders() const override {
    return {fs::path(InstalledExecutable()).parent_path().string(),
            fs::path(PidFile()).parent_path().string()};
  }

  std::string PolkitActionFile() const {
    return root_ + fmt::format("usr/share/polkit-1/actions/{}.policy", kControlAction);
  }
  // Where a daemon started without a service manager notes its pid.
  std::string PidFile() const { return root_ + "run/nuvrel-network/orvald.pid"; }

 private:
  bool SystemdRuns() const { return fs::is_directory(root_ + "run/systemd/system"); }

  // No service manager: the installed daemon runs on its own until the machine stops; its pid is
  // noted so that removing it can stop it first.
  errors::Status StartDirectly() {
    auto program = InstalledExecutable();
    spdlog::warn(
        "no systemd runs here: {} was started directly and will not start again after a restart",
        program);
    auto started =
        run::Start({.path = program}, logging::ChildStdoutFd(), logging::ChildStderrFd());
    if (!started) return std::unexpected(started.error());
    std::error_code ec;
    fs::create_directories(fs::path(PidFile()).parent_path(), ec);
    std::ofstream(PidFile()) << *started << "\n";
    ::chmod(PidFile().c_str(), 0644);
    return {};
  }

  // Stops the daemon noted at its start, when that process still runs the installed daemon.
  void StopDirectlyStarted() {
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
};

}  // namespace

std::unique_ptr<ServiceJob> NewLinuxServiceJob(std::string root) {
  return std::make_unique<SystemdJob>(std::move(root));
}

}  // namespace varnix::daemon
