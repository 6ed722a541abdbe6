// `ClashManger`: runs the proxy core for the app, keeps the record of the one run, and ends the
// core when the app that asked for it ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "core/clash_data.h"
#include "core/errors.h"
#include "daemon/dnsblock.h"
#include "daemon/user_files.h"

namespace varnix::service {

// Held by a shared pointer: the watchers of a run keep the manager alive until they are done.
class ClashManger : public std::enable_shared_from_this<ClashManger> {
 public:
  explicit ClashManger(std::shared_ptr<dnsblock::DnsBlock> blocker);

  // Ends any running core, writes the profile (when given) and starts the new core, whose output
  // goes to "log_file"; both files are written with the requester's rights. `executable` is what
  // runs (the checked copy of "bin_path"); "bin_path" when empty.
  errors::Status Start(const ClashData& data, const Requester& requester,
                       const std::string& executable = "");
  // Kills the running core (SIGKILL, no waiting) and clears the record.
  void Stop();
  // A copy of the running core's record.
  std::optional<ClashData> Data() const;

  // Returns when the process ends; an error starting "wait pid new process" when it cannot be
  // watched. The process is held by a handle, so a reused id never counts as the same process.
  static errors::Status WaitPid(pid_t pid);

 private:
  struct Run;
  void Watch(std::shared_ptr<Run> run);
  void WatchApp(const std::shared_ptr<Run>& run);
  void StopLocked();

  std::shared_ptr<dnsblock::DnsBlock> blocker_;
  std::mutex start_mutex_;  // one start at a time: no core can end up running without a record
  mutable std::shared_mutex mutex_;
  std::shared_ptr<Run> run_;             // the recorded run, or null
  std::uint64_t latest_generation_ = 0;  // the most recently started run
  std::mutex apps_mutex_;
  std::set<pid_t> watched_apps_;  // app processes with a watcher
};

}  // namespace varnix::service
