// Who may drive the daemon. The caller is the user on the other end of the socket, as the kernel
// reported it when the connection was accepted; what program that user runs proves nothing (a
// program can be exec'd after connecting, or preloaded). The superuser may; another user only when
// the system's policy says so — on Linux polkit, which grants a user with an active local session.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>

#include "errors/errors.h"

namespace varnix::daemon {

struct Caller {
  pid_t pid;
  uid_t uid;
  gid_t gid;
  std::uint64_t start_time;  // when the process started, read at accept (0: unknown)
  std::array<std::uint32_t, 8> audit_token;  // macOS: names the process exactly; zeros elsewhere
};

class CallerPolicy {
 public:
  virtual ~CallerPolicy() = default;
  // No error: the caller may drive the daemon. The error's text says why not.
  virtual errors::Status Authorize(const Caller& caller) = 0;
  // Whether connections of `uid` may use those kept for trusted users: the superuser, and users
  // the policy granted lately.
  virtual bool Trusted(uid_t uid) const { return uid == 0; }
};

// The action the system's policy is asked about.
inline constexpr const char* kControlAction = "com.nuvrelnetwork.daemon.control";

// The platform's policy.
std::shared_ptr<CallerPolicy> NewCallerPolicy();

}  // namespace varnix::daemon
