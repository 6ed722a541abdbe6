#include <unistd.h>

#include "core/peer_credentials.h"

namespace varnix::helper {

errors::Result<uid_t> PeerUid(int fd) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) {
    return std::unexpected(errors::FromErrno("getpeereid", "", errno));
  }
  return uid;
}

}  // namespace varnix::helper
