// Who is on the other end of a connected Unix socket, as the kernel says.
#pragma once

#include <sys/types.h>

#include "errors/errors.h"

namespace varnix::os {

// The user id of the process that opened the other end.
errors::Result<uid_t> PeerUid(int fd);

}  // namespace varnix::os
