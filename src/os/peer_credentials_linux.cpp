#include <sys/socket.h>

#include "os/peer_credentials.h"

namespace varnix::os {

errors::Result<PeerCredentials> PeerCredentialsOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(errors::FromErrno("getsockopt SO_PEERCRED", "", errno));
  }
  return PeerCredentials{.pid = cred.pid, .uid = cred.uid, .gid = cred.gid};
}

}  // namespace varnix::os
