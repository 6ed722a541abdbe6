// Who is on the other end of a connected Unix socket, as the kernel says.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>

#include "errors/errors.h"

namespace varnix::os {

struct PeerCredentials {
  pid_t pid = -1;
  uid_t uid = 0;
  gid_t gid = 0;
  // macOS: the connection's audit token, which names the peer process exactly, where its pid may
  // by now name another process. Zeros elsewhere.
  std::array<std::uint32_t, 8> audit_token{};
  // When the peer process started (ProcessStartTime), read at accept from the process the kernel
  // names for the connection, so a pid reused later is told apart. 0: the peer has gone.
  std::uint64_t start_time = 0;
};

// The credentials of the process that opened the other end, taken when it connected.
errors::Result<PeerCredentials> PeerCredentialsOf(int fd);

// When the process `pid` started (Linux: clock ticks after boot; macOS: microseconds of the
// epoch); none when there is no such process.
std::optional<std::uint64_t> ProcessStartTime(pid_t pid);

}  // namespace varnix::os
