// macOS: the peer's credentials, pid and audit token from the local socket's options.
#include <bsm/libbsm.h>
#include <libproc.h>
#include <sys/proc_info.h>
#include <sys/socket.h>
#include <sys/ucred.h>
#include <sys/un.h>

#include <cstring>

#include "os/peer_credentials.h"

namespace varnix::os {
namespace {

// T must be the type the kernel fills in for `option`, since its size is passed as the buffer
// length. `name` only serves the error text.
template <class T>
errors::Status LocalOption(int fd, int option, const char* name, T& value) {
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_LOCAL, option, &value, &len) != 0) {
    return std::unexpected(errors::FromErrno(std::string("getsockopt ") + name, "", errno));
  }
  return {};
}

}  // namespace

errors::Result<PeerCredentials> PeerCredentialsOf(int fd) {
  xucred cred{};
  pid_t pid = -1;
  audit_token_t token{};
  static_assert(sizeof token == sizeof PeerCredentials{}.audit_token);
  if (auto got = LocalOption(fd, LOCAL_PEERCRED, "LOCAL_PEERCRED", cred); !got) {
    return std::unexpected(got.error());
  }
  // The group count is checked because cr_groups[0] is read below as the peer's gid; with no
  // groups that entry would mean nothing.
  if (cred.cr_version != XUCRED_VERSION || cred.cr_ngroups < 1) {
    return errors::Fail("the peer's credentials are of an unknown version");
  }
  if (auto got = LocalOption(fd, LOCAL_PEERPID, "LOCAL_PEERPID", pid); !got) {
    return std::unexpected(got.error());
  }
  if (auto got = LocalOption(fd, LOCAL_PEERTOKEN, "LOCAL_PEERTOKEN", token); !got) {
    return std::unexpected(got.error());
  }
  PeerCredentials peer{.pid = pid,
                       .uid = cred.cr_uid,
                       .gid = cred.cr_groups[0],
                       .start_time = ProcessStartTime(pid).value_or(0)};
  // The token is copied as raw bytes, which the size assertion above makes valid.
  std::memcpy(peer.audit_token.data(), &token, sizeof token);
  return peer;
}

std::optional<std::uint64_t> ProcessStartTime(pid_t pid) {
  proc_bsdinfo info{};
  // proc_pidinfo returns the number of bytes it filled in, so anything but the full structure
  // counts as no such process.
  if (pid <= 0 || proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) {
    return std::nullopt;
  }
  // Seconds and microseconds become one number: 1700000000 s and 250 µs give 1700000000000250.
  return info.pbi_start_tvsec * 1'000'000 + info.pbi_start_tvusec;
}

}  // namespace varnix::os
