#include <unistd.h>

#include "os/peer_credentials.h"

namespace varnix::os {

errors::Result<uid_t> PeerUid(int fd) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) {
    return std::unexpected(errors::FromErrno("getpeereid", "", errno));
  }
  return uid;
}

}  // namespace varnix::os
