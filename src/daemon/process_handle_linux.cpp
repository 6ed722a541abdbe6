// Linux: a pidfd names exactly one process for as long as it is open.
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "daemon/process_handle.h"

namespace varnix::daemon {
namespace {

// Signalling and waiting both go through one pidfd, which the handle owns: the destructor closes
// it, and copying is deleted because a copy would close it a second time.
class Pidfd final : public ProcessHandle {
 public:
  explicit Pidfd(int fd) : fd_(fd) {}
  ~Pidfd() override { ::close(fd_); }
  Pidfd(const Pidfd&) = delete;
  Pidfd& operator=(const Pidfd&) = delete;

  void Kill() override { ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0); }
  bool WaitExit(int cancel_fd) override {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    while (::poll(fds, cancel_fd >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) {
    }
    // The process's own entry decides, so when it has ended and the cancellation is ready too, the
    // result is true.
    return fds[0].revents != 0;
  }

 private:
  int fd_;
};

}  // namespace

errors::Result<uid_t> ProcessOwner(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; pid > 0 && std::getline(status, line);) {
    // The real uid comes first on this line; stoul skips the tab and stops after one number, so
    // "Uid:\t1000\t0" gives 1000.
    if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
  }
  return std::unexpected(errors::FromErrno("open", fmt::format("/proc/{}/status", pid), ESRCH));
}

errors::Result<std::unique_ptr<ProcessHandle>> OpenProcess(pid_t pid) {
  int fd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (fd < 0) {
    return std::unexpected(
        errors::FromErrno("pidfd_open", std::to_string(pid), pid > 0 ? errno : ESRCH));
  }
  return std::make_unique<Pidfd>(fd);
}

}  // namespace varnix::daemon
