// Who is on the other end of a connected Unix socket, as the kernel says.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>

#include "errors/errors.h"

namespace varnix::os {

struct PeerCredentials {
  pid_t pid = -1;
  uid_t uid = 0;
  gid_t gid = 0;
  // macOS: the connection's audit token, which names the peer process exactly, where its pid may
  // by now name another process. Zeros elsewhere.
  std::array<std::uint32_t, 8> audit_token{};
};

// The credentials of the process that opened the other end, taken when it connected.
errors::Result<PeerCredentials> PeerCredentialsOf(int fd);

}  // namespace varnix::os
