#include "daemon/clash_manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/run.h"
#include "core/safe.h"

namespace varnix::service {
namespace {

int PidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int PidfdKill(int pidfd) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
}

// A descriptor closed when the last holder lets go.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

errors::Status WriteProfile(const ClashData& data, const Requester& requester) {
  auto fd = OpenAsUser(data.ConfigFile, O_WRONLY | O_CREAT | O_TRUNC, 0644, requester);
  if (!fd) return std::unexpected(fd.error());
  Fd file(*fd);
  std::string_view rest = data.Profile;
  while (!rest.empty()) {
    ssize_t n = ::write(file.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errors::FromErrno("write", data.ConfigFile, errno));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// One started core: its process, the handle that names exactly that process, and its record.
struct ClashManger::Run {
  std::uint64_t generation;
  pid_t pid;
  std::shared_ptr<Fd> pidfd;
  ClashData data;
  std::atomic<bool> app_gone{false};
};

ClashManger::ClashManger(std::shared_ptr<dnsblock::DnsBlock> blocker)
    : blocker_(std::move(blocker)) {}

errors::Status ClashManger::Start(const ClashData& data, const Requester& requester,
                                  const std::string& executable) {
  std::lock_guard starting(start_mutex_);
  Stop();
  std::unique_lock lock(mutex_);
  // From here on the files belong to this start: an older run's exit must not delete them.
  auto generation = ++latest_generation_;
  if (!data.Profile.empty()) {
    if (auto written = WriteProfile(data, requester); !written) return written;
  }
  auto log = OpenAsUser(data.LogFile, O_WRONLY | O_CREAT | O_TRUNC, 0666, requester);
  if (!log) return std::unexpected(log.error());
  Fd log_file(*log);
  run::Command command{.path = executable.empty() ? data.BinaryPath : executable,
                       .args = {"-m", "-d", data.ConfigDir, "-f", data.ConfigFile, "-ext-ctl",
                                fmt::format("127.0.0.1:{}", data.ManagementPort), "-secret",
                                data.ManagementPassword},
                       .argv0 = data.BinaryPath};
  auto pid = run::Start(command, log_file.fd, log_file.fd);
  if (!pid) {
    safe::CaptureError(pid.error());
    return std::unexpected(pid.error());
  }
  auto run = std::make_shared<Run>();
  run->generation = generation;
  run->pid = *pid;
  run->pidfd = std::make_shared<Fd>(PidfdOpen(*pid));
  run->data = data;
  run_ = run;
  lock.unlock();
  Watch(run);
  return {};
}

void ClashManger::Watch(std::shared_ptr<Run> run) {
  WatchApp(run);
  safe::StartGuarded([self = shared_from_this(), run] {
    int status = 0;
    while (::waitpid(run->pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::unique_lock lock(self->mutex_);
    // A newer run writes the same paths: its profile stays, and its record is its own.
    bool newest = run->generation == self->latest_generation_;
    if (!run->app_gone && newest) ::unlink(run->data.ConfigFile.c_str());
    spdlog::info("clash exited");
    if (self->run_ == run) self->run_.reset();
  });
}

// One watcher per app process, however many runs that app starts: when the app ends, the core it
// runs then is killed and DNS blocking is switched off.
void ClashManger::WatchApp(const std::shared_ptr<Run>& run) {
  auto app = static_cast<pid_t>(run->data.Process);
  {
    std::lock_guard lock(apps_mutex_);
    if (!watched_apps_.insert(app).second) return;
  }
  safe::StartGuarded([self = shared_from_this(), app, starter = run] {
    auto waited = WaitPid(app);
    spdlog::info("wait pid exied: {}", waited ? std::string("<nil>") : waited.error().Text());
    std::shared_ptr<Run> current;
    {
      std::shared_lock lock(self->mutex_);
      current = self->run_;
    }
    auto owned = current && current->data.Process == app ? current : nullptr;
    (owned ? owned : starter)->app_gone = true;
    {
      std::lock_guard lock(self->apps_mutex_);
      self->watched_apps_.erase(app);
    }
    if (!waited) return;
    if (owned) PidfdKill(owned->pidfd->fd);
    (void)self->blocker_->Stop();
  });
}

void ClashManger::Stop() {
  std::unique_lock lock(mutex_);
  StopLocked();
}

void ClashManger::StopLocked() {
  if (!run_) return;
  PidfdKill(run_->pidfd->fd);
  run_.reset();
}

std::optional<ClashData> ClashManger::Data() const {
  std::shared_lock lock(mutex_);
  if (!run_) return std::nullopt;
  return run_->data;
}

errors::Status ClashManger::WaitPid(pid_t pid) {
  int pidfd = pid > 0 ? PidfdOpen(pid) : -1;
  if (pidfd < 0) {
    return std::unexpected(errors::Error::Wrap(
        "wait pid new process",
        errors::FromErrno("pidfd_open", std::to_string(pid), pid > 0 ? errno : ESRCH)));
  }
  Fd handle(pidfd);
  pollfd pfd{pidfd, POLLIN, 0};
  while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
  }
  return {};
}

}  // namespace varnix::service
