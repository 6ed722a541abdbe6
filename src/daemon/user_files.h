// Files the daemon touches for a request are touched with the requesting user's rights, so a
// request can never make the superuser open, write or delete what its sender could not. Each is
// done in a short-lived child that holds nothing of the daemon's but its answer channel, and under
// a deadline, so a path that blocks (a FIFO, a hung mount) cannot hold the daemon up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/errors.h"

namespace varnix::service {

struct Requester {
  uid_t uid;
  gid_t gid;
};

// The requester's groups: its primary group and those the group database gives its user.
std::vector<gid_t> SupplementaryGroups(const Requester& who);

// How long one file operation for a requester may take.
inline constexpr std::chrono::seconds kUserFileDeadline{5};

// open(2) of `path` as the requester (with the requester's groups); the descriptor is the
// daemon's. Only a regular file is accepted; it never becomes a controlling terminal and opening
// never waits for a peer. Without superuser rights it is a plain open with the same checks.
errors::Result<int> OpenAsUser(const std::string& path, int flags, mode_t mode,
                               const Requester& who,
                               std::chrono::milliseconds deadline = kUserFileDeadline);

// unlink(2) of `path` as the requester.
errors::Status UnlinkAsUser(const std::string& path, const Requester& who,
                            std::chrono::milliseconds deadline = kUserFileDeadline);

}  // namespace varnix::service
