// `ClashManger`: runs the proxy core for the app, keeps the record of the one run, and ends the
// core when the app that asked for it ends. A run belongs to the user who started it: only that
// user or the superuser may see or stop it, and nobody else may start another while it runs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "daemon/core_launcher.h"
#include "daemon/user_files.h"
#include "daemonapi/clash_data.h"
#include "dnsblock/dnsblock.h"
#include "errors/errors.h"

namespace varnix::daemon {

// Held by a shared pointer: the watchers of a run keep the manager alive until they are done.
class ClashManger : public std::enable_shared_from_this<ClashManger> {
 public:
  ClashManger(std::shared_ptr<dnsblock::DnsBlock> blocker, std::shared_ptr<CoreLauncher> launcher);

  // Ends the requester's running core, writes the profile (when given) and starts the new core,
  // whose output goes to "log_file"; both files are written with the requester's rights and no
  // lock held. Another user's running core: HttpStatus 409.
  errors::Status Start(const daemonapi::ClashData& data, const Requester& requester);
  // Kills the running core (SIGKILL, no waiting) and clears the record; another user's core:
  // HttpStatus 403 (the superuser may stop any).
  errors::Status Stop(const Requester& requester);
  // Stops whatever runs and waits (a bounded time) until the core's exit is handled: the daemon is
  // shutting down, and no watcher may still log or delete files once it exits.
  void StopAll();
  // A copy of the running core's record, none when nothing runs; another user's: HttpStatus 403.
  errors::Result<std::optional<daemonapi::ClashData>> Data(const Requester& requester) const;
  // Switches DNS blocking on for the requester's running core (none: HttpStatus 409, but the
  // superuser may; another user's: 403). It stays on until switched off, or until the app of that
  // run ends.
  errors::Status BlockDns(const Requester& requester);
  // Switches DNS blocking off, unless another user's core runs (403; the superuser may).
  errors::Status UnblockDns(const Requester& requester);

  // Returns when the process ends; an error starting "wait pid new process" when it cannot be
  // watched. The process is held by a handle, so a reused id never counts as the same process.
  static errors::Status WaitPid(pid_t pid);

 private:
  struct Run;
  struct AppWatch;
  void Watch(std::shared_ptr<Run> run);
  void WatchApp(const std::shared_ptr<Run>& run);
  // Ends the watchers of apps that neither run the recorded core nor hold DNS blocking on; the
  // lock is held.
  void DropIdleWatchersLocked();
  // Counts a start of `uid` under way; false when it has too many already.
  bool BeginStart(uid_t uid);
  void EndStart(uid_t uid);
  // The error for `requester` acting on the recorded run, if any; the lock is held.
  std::optional<errors::Error> Forbidden(const Requester& requester, int status) const;
  void StopLocked();

  std::shared_ptr<dnsblock::DnsBlock> blocker_;
  std::shared_ptr<CoreLauncher> launcher_;
  std::mutex start_mutex_;  // one launch at a time: no core can end up running without a record
  mutable std::shared_mutex mutex_;
  std::shared_ptr<Run> run_;             // the recorded run, or null
  std::uint64_t latest_generation_ = 0;  // the most recently started run
  pid_t dns_app_ = 0;      // the app whose run switched DNS blocking on, while it is on
  std::mutex apps_mutex_;  // taken after mutex_, never before it
  std::map<pid_t, std::shared_ptr<AppWatch>> watched_apps_;  // app processes with a watcher
  std::map<uid_t, int> starting_;                            // starts under way, per user
  // An exit watcher is deleting a run's profile: a start waits, so it cannot lose its own.
  bool removing_profile_ = false;
  std::condition_variable_any profile_removed_;
  int exit_watchers_ = 0;  // cores whose exit is not handled yet
  std::condition_variable_any exits_handled_;
};

}  // namespace varnix::daemon
