// macOS: the process is told apart from a later one with the same id by its start time, asked
// for every millisecond. Built on macOS only.
#include <libproc.h>
#include <poll.h>
#include <signal.h>
#include <sys/proc_info.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "daemon/process_handle.h"

namespace varnix::daemon {
namespace {

// The process's start time, or none when no such process can be examined.
std::optional<std::pair<uint64_t, uint64_t>> StartTime(pid_t pid) {
  proc_bsdinfo info{};
  if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) {
    return std::nullopt;
  }
  return std::pair{info.pbi_start_tvsec, info.pbi_start_tvusec};
}

class StartTimeHandle final : public ProcessHandle {
 public:
  StartTimeHandle(pid_t pid, std::pair<uint64_t, uint64_t> started)
      : pid_(pid), started_(started) {}
  void Kill() override {
    if (Running()) ::kill(pid_, SIGKILL);
  }
  bool WaitExit(int cancel_fd) override {
    pollfd cancel{cancel_fd, POLLIN, 0};
    while (Running()) {
      // The 1 ms between looks is spent waiting for the cancellation.
      if (::poll(&cancel, cancel_fd >= 0 ? 1 : 0, 1) > 0) return false;
    }
    return true;
  }

 private:
  bool Running() const { return StartTime(pid_) == started_; }
  pid_t pid_;
  std::pair<uint64_t, uint64_t> started_;
};

}  // namespace

errors::Result<uid_t> ProcessOwner(pid_t pid) {
  proc_bsdinfo info{};
  if (pid <= 0 || proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) {
    return std::unexpected(errors::FromErrno("proc_pidinfo", std::to_string(pid), ESRCH));
  }
  return info.pbi_ruid;
}

errors::Result<std::unique_ptr<ProcessHandle>> OpenProcess(pid_t pid) {
  auto started = pid > 0 ? StartTime(pid) : std::nullopt;
  if (!started)
    return std::unexpected(errors::FromErrno("proc_pidinfo", std::to_string(pid), ESRCH));
  return std::make_unique<StartTimeHandle>(pid, *started);
}

}  // namespace varnix::daemon
