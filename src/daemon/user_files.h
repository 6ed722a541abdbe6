// Files the daemon writes for a request are written with the requesting user's rights, so a
// request can never make the superuser write where its sender could not.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/errors.h"

namespace varnix::service {

struct Requester {
  uid_t uid;
  gid_t gid;
};

// open(2) of `path` as the requester (with the requester's groups); the descriptor is the
// daemon's. Without superuser rights, or for the daemon's own user, it is a plain open.
errors::Result<int> OpenAsUser(const std::string& path, int flags, mode_t mode,
                               const Requester& who);

}  // namespace varnix::service
