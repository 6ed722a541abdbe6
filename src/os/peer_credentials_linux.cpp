// Linux: SO_PEERCRED for the ids; the start time through a pidfd of the connecting process
// (SO_PEERPIDFD, Linux 6.5), which stays that process's even when its pid is reused, so the start
// time read while it is alive is its own. Older kernels: the start time read at accept.
#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>

#include "os/fd.h"
#include "os/peer_credentials.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace varnix::os {
namespace {

bool Alive(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
}

// The start time of the process behind the connection, or 0 when it has gone.
std::uint64_t PeerStartTime(int socket, pid_t pid) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) {
    return ProcessStartTime(pid).value_or(0);  // a kernel without peer pidfds
  }
  Fd held(pidfd);
  if (!Alive(held.fd)) return 0;
  auto start = ProcessStartTime(pid);
  return start && Alive(held.fd) ? *start : 0;
}

}  // namespace

errors::Result<PeerCredentials> PeerCredentialsOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(errors::FromErrno("getsockopt SO_PEERCRED", "", errno));
  }
  return PeerCredentials{
      .pid = cred.pid, .uid = cred.uid, .gid = cred.gid, .start_time = PeerStartTime(fd, cred.pid)};
}

std::optional<std::uint64_t> ProcessStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Field 22; the name (field 2) may hold spaces and parentheses, so count after its end.
  auto at = stat.rfind(')');
  if (at == std::string::npos) return std::nullopt;
  for (int field = 2; field < 22; ++field) {
    at = stat.find(' ', at + 1);
    if (at == std::string::npos) return std::nullopt;
  }
  std::uint64_t start = 0;
  auto begin = stat.data() + at + 1;
  auto [end, error] = std::from_chars(begin, stat.data() + stat.size(), start);
  if (error != std::errc() || end == begin) return std::nullopt;
  return start;
}

}  // namespace varnix::os
