// Files the daemon touches for a request are touched with the requesting user's rights, so a
// request can never make the superuser open, write or delete what its sender could not. Each is
// done in a short-lived child that holds nothing of the daemon's but its answer channel, and under
// a deadline, so a path that blocks (a FIFO, a hung mount) cannot hold the daemon up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace varnix::daemon {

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

// Creates or truncates the regular file `path` as the requester and writes `text` to it, all in
// the requester's child, so a file that blocks holds no thread of the daemon's.
errors::Status WriteFileAsUser(const std::string& path, std::string_view text, mode_t mode,
                               const Requester& who,
                               std::chrono::milliseconds deadline = kUserFileDeadline);

// The regular file `path`, opened as the requester; more than `max_bytes` is an error.
errors::Result<std::string> ReadFileAsUser(const std::string& path, std::size_t max_bytes,
                                           const Requester& who,
                                           std::chrono::milliseconds deadline = kUserFileDeadline);

// Whether the regular file `path`, read as the requester, holds exactly the bytes readable from
// `reference` (read with pread from its start).
errors::Result<bool> SameContentAsUser(const std::string& path, int reference, const Requester& who,
                                       std::chrono::milliseconds deadline = kUserFileDeadline);

// unlink(2) of `path` as the requester.
errors::Status UnlinkAsUser(const std::string& path, const Requester& who,
                            std::chrono::milliseconds deadline = kUserFileDeadline);

}  // namespace varnix::daemon
