#include "daemon/clash_manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crash/safe.h"
#include "daemon/core_profile.h"
#include "daemon/process_handle.h"
#include "os/fd.h"

namespace varnix::daemon {
namespace {

using os::Fd;

// App processes watched at once: each holds a thread while it is watched. Only the running core's
// app and the app that holds DNS blocking on are watched, so this is a bound that is never met.
constexpr std::size_t kMaxWatchedApps = 64;
// Starts of one user under way at once (each reads files and may wait for a core's exit).
constexpr int kMaxStartsPerUser = 2;
// The controller's port: the core may not take a port only the system's services may bind.
constexpr std::uint16_t kLowestControllerPort = 1024;
// A profile file read for a start that sends none: as large as a start's body may be.
constexpr std::size_t kMaxProfileBytes = 4u << 20;
// How long a shutting-down daemon waits for a killed core's exit to be handled.
constexpr auto kExitHandledWait = std::chrono::seconds(5);

}  // namespace

// One started core: its process, the handle that names exactly that process, its owner and its
// record.
struct ClashManger::Run {
  std::uint64_t generation;
  pid_t pid;
  std::shared_ptr<ProcessHandle> process;
  Requester owner;
  daemonapi::ClashData data;
  std::atomic<bool> app_gone{false};
};

// The watcher of one app process; writing to `wake` ends it without the app having ended.
struct ClashManger::AppWatch {
  Fd wake{::eventfd(0, EFD_CLOEXEC)};
};

ClashManger::ClashManger(std::shared_ptr<dnsblock::DnsBlock> blocker,
                         std::shared_ptr<CoreLauncher> launcher)
    : blocker_(std::move(blocker)), launcher_(std::move(launcher)) {}

std::optional<errors::Error> ClashManger::Forbidden(const Requester& requester, int status) const {
  if (!run_ || run_->owner.uid == requester.uid || (status == 403 && requester.uid == 0)) {
    return std::nullopt;
  }
  return errors::Error::Http(status, status == 409 ? "the core is in use by another user"
                                                   : "the core was started by another user");
}

bool ClashManger::BeginStart(uid_t uid) {
  std::lock_guard lock(apps_mutex_);
  if (starting_[uid] >= kMaxStartsPerUser) return false;
  ++starting_[uid];
  return true;
}

void ClashManger::EndStart(uid_t uid) {
  std::lock_guard lock(apps_mutex_);
  if (--starting_[uid] == 0) starting_.erase(uid);
}

errors::Status ClashManger::Start(const daemonapi::ClashData& data, const Requester& requester) {
  if (data.ManagementPort < kLowestControllerPort) {
    return std::unexpected(errors::Error::Http(
        400, fmt::format("the controller's port must be {} or above", kLowestControllerPort)));
  }
  {
    std::shared_lock lock(mutex_);
    if (auto refused = Forbidden(requester, 409)) return std::unexpected(*refused);
  }
  if (!BeginStart(requester.uid)) {
    return std::unexpected(
        errors::Error::Http(429, "another start of this user is under way; try again shortly"));
  }
  struct Started {
    ClashManger* self;
    uid_t uid;
    ~Started() { self->EndStart(uid); }
  } started{this, requester.uid};
  if (auto owner = ProcessOwner(static_cast<pid_t>(data.Process));
      owner && *owner != requester.uid && requester.uid != 0) {
    return std::unexpected(errors::Error::Http(
        403, fmt::format("pid {} is not a process of the requesting user", data.Process)));
  }
  {
    std::lock_guard lock(apps_mutex_);
    if (watched_apps_.size() >= kMaxWatchedApps &&
        !watched_apps_.contains(static_cast<pid_t>(data.Process))) {
      return std::unexpected(errors::Error::Http(429, "too many app processes are watched"));
    }
  }
  std::uint64_t generation = 0;
  {
    std::unique_lock lock(mutex_);
    profile_removed_.wait(lock, [this] { return !removing_profile_; });
    if (auto refused = Forbidden(requester, 409)) return std::unexpected(*refused);
    // From here on the files belong to this start: an older run's exit must not delete them.
    generation = ++latest_generation_;
  }
  // A start that fails leaves nothing of the requester's running, as a start that succeeds would.
  auto failed = [&](const errors::Error& error) -> errors::Status {
    std::unique_lock lock(mutex_);
    if (generation == latest_generation_ && !Forbidden(requester, 409)) StopLocked();
    return std::unexpected(error);
  };
  auto core = launcher_->Prepare(data, requester);
  if (!core) return failed(core.error());
  // The profile holds the nodes' credentials and the controller's secret: for its owner's eyes
  // only. An empty one means the file that is there, given the run's controller too.
  auto profile = data.Profile.empty() ? ReadFileAsUser(data.ConfigFile, kMaxProfileBytes, requester)
                                      : errors::Result<std::string>(data.Profile);
  if (!profile) return failed(profile.error());
  auto with_controller = WithController(*profile, data.ManagementPort, data.ManagementPassword);
  if (!with_controller) return failed(with_controller.error());
  auto written = WriteFileAsUser(data.ConfigFile, *with_controller, 0600, requester);
  if (!written) return failed(written.error());
  auto log = OpenAsUser(data.LogFile, O_WRONLY | O_CREAT | O_TRUNC, 0600, requester);
  if (!log) return failed(log.error());
  Fd log_file(*log);

  std::lock_guard starting(start_mutex_);
  std::unique_lock lock(mutex_);
  if (auto refused = Forbidden(requester, 409)) return std::unexpected(*refused);
  if (generation != latest_generation_) {
    return std::unexpected(errors::Error::Http(409, "a newer start replaced this one"));
  }
  StopLocked();
  auto pid = (*core)(log_file.fd);
  if (!pid) {
    crash::CaptureError(pid.error());
    return std::unexpected(pid.error());
  }
  auto run = std::make_shared<Run>();
  run->generation = generation;
  run->pid = *pid;
  auto process = OpenProcess(*pid);  // our child: its id cannot be reused before we wait for it
  if (!process) {
    ::kill(*pid, SIGKILL);
    return std::unexpected(process.error());
  }
  run->process = std::move(*process);
  run->owner = requester;
  run->data = data;
  run_ = run;
  lock.unlock();
  Watch(run);
  return {};
}

void ClashManger::Watch(std::shared_ptr<Run> run) {
  WatchApp(run);
  {
    std::unique_lock lock(mutex_);
    ++exit_watchers_;
  }
  crash::StartGuarded([self = shared_from_this(), run] {
    int status = 0;
    while (::waitpid(run->pid, &status, 0) < 0 && errno == EINTR) {
    }
    bool remove_profile = false;
    {
      std::unique_lock lock(self->mutex_);
      // A newer run writes the same paths: its profile stays, and its record is its own.
      remove_profile = !run->app_gone && run->generation == self->latest_generation_;
      self->removing_profile_ = remove_profile;
      if (self->run_ == run) self->run_.reset();
      self->DropIdleWatchersLocked();
    }
    if (remove_profile) {
      (void)UnlinkAsUser(run->data.ConfigFile, run->owner);
      std::unique_lock lock(self->mutex_);
      self->removing_profile_ = false;
      self->profile_removed_.notify_all();
    }
    spdlog::info("clash exited");
    std::unique_lock lock(self->mutex_);
    --self->exit_watchers_;
    self->exits_handled_.notify_all();
  });
}

// One watcher per app process, however many runs that app starts: when the app ends, the core it
// runs then is killed and DNS blocking is switched off. A watcher lives while its app runs the
// recorded core or holds DNS blocking on, and no longer.
void ClashManger::WatchApp(const std::shared_ptr<Run>& run) {
  auto app = static_cast<pid_t>(run->data.Process);
  auto watch = std::make_shared<AppWatch>();
  {
    std::lock_guard lock(apps_mutex_);
    if (!watched_apps_.try_emplace(app, watch).second) return;
  }
  crash::StartGuarded([self = shared_from_this(), app, watch, starter = run] {
    auto process = OpenProcess(app);
    if (process && !(*process)->WaitExit(watch->wake.fd)) return;  // no longer needed
    errors::Status waited;
    if (!process)
      waited = std::unexpected(errors::Error::Wrap("wait pid new process", process.error()));
    spdlog::info("wait pid exied: {}", waited ? std::string("<nil>") : waited.error().Text());
    std::shared_ptr<Run> current;
    bool held_dns = false;
    {
      std::unique_lock lock(self->mutex_);
      current = self->run_;
      held_dns = self->dns_app_ == app;
      if (waited && held_dns) self->dns_app_ = 0;
    }
    auto owned = current && current->data.Process == app ? current : nullptr;
    (owned ? owned : starter)->app_gone = true;
    {
      std::lock_guard lock(self->apps_mutex_);
      if (auto it = self->watched_apps_.find(app);
          it != self->watched_apps_.end() && it->second == watch) {
        self->watched_apps_.erase(it);
      }
    }
    if (!waited) return;
    if (owned) owned->process->Kill();
    // DNS blocking stays on only for another app's run that is running now.
    if (!current || owned || held_dns) (void)self->blocker_->Stop();
  });
}

void ClashManger::DropIdleWatchersLocked() {
  auto running = run_ ? static_cast<pid_t>(run_->data.Process) : 0;
  std::lock_guard lock(apps_mutex_);
  std::erase_if(watched_apps_, [&](const auto& entry) {
    if (entry.first == running || entry.first == dns_app_) return false;
    std::uint64_t one = 1;
    (void)!::write(entry.second->wake.fd, &one, sizeof one);
    return true;
  });
}

errors::Status ClashManger::BlockDns(const Requester& requester) {
  pid_t app = 0;
  {
    std::shared_lock lock(mutex_);
    if (!run_ && requester.uid != 0) {
      return std::unexpected(errors::Error::Http(
          409, "no core runs: DNS blocking is switched on for a running core only"));
    }
    if (auto refused = Forbidden(requester, 403)) return std::unexpected(*refused);
    if (run_) app = static_cast<pid_t>(run_->data.Process);
  }
  auto started = blocker_->Start(daemonapi::kTunnelName);
  if (!started) return started;
  std::unique_lock lock(mutex_);
  dns_app_ = app;
  return {};
}

errors::Status ClashManger::UnblockDns(const Requester& requester) {
  {
    std::shared_lock lock(mutex_);
    if (auto refused = Forbidden(requester, 403)) return std::unexpected(*refused);
  }
  auto stopped = blocker_->Stop();
  if (!stopped) return stopped;
  std::unique_lock lock(mutex_);
  dns_app_ = 0;
  DropIdleWatchersLocked();
  return {};
}

errors::Status ClashManger::Stop(const Requester& requester) {
  std::unique_lock lock(mutex_);
  if (auto refused = Forbidden(requester, 403)) return std::unexpected(*refused);
  StopLocked();
  return {};
}

void ClashManger::StopAll() {
  std::unique_lock lock(mutex_);
  StopLocked();
  exits_handled_.wait_for(lock, kExitHandledWait, [this] { return exit_watchers_ == 0; });
}

void ClashManger::StopLocked() {
  if (!run_) return;
  run_->process->Kill();
  run_.reset();
  DropIdleWatchersLocked();
}

errors::Result<std::optional<daemonapi::ClashData>> ClashManger::Data(
    const Requester& requester) const {
  std::shared_lock lock(mutex_);
  if (auto refused = Forbidden(requester, 403)) return std::unexpected(*refused);
  if (!run_) return std::optional<daemonapi::ClashData>();
  return std::optional<daemonapi::ClashData>(run_->data);
}

errors::Status ClashManger::WaitPid(pid_t pid) {
  auto process = OpenProcess(pid);
  if (!process)
    return std::unexpected(errors::Error::Wrap("wait pid new process", process.error()));
  (*process)->WaitExit();
  return {};
}

}  // namespace varnix::daemon
