// Who is on the other end of a connected Unix socket, as the kernel says.
#pragma once

#include <sys/types.h>

#include "core/errors.h"

namespace varnix::helper {

// The user id of the process that opened the other end.
errors::Result<uid_t> PeerUid(int fd);

}  // namespace varnix::helper
