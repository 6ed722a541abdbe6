// A handle on one process that a reused process id can never be mistaken for: the supervisor
// kills the core and waits for the app through it.
#pragma once

#include <sys/types.h>

#include <memory>

#include "errors/errors.h"

namespace varnix::daemon {

class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  // Sends SIGKILL to the process, unless it has already ended.
  virtual void Kill() = 0;
  // Returns true once the process has ended, or false as soon as `cancel_fd` (when given) is
  // readable.
  virtual bool WaitExit(int cancel_fd = -1) = 0;
};

// The user a running process belongs to (its real uid); an error when there is no such process.
errors::Result<uid_t> ProcessOwner(pid_t pid);

// A handle on the running process `pid`; an error when there is none or it cannot be examined.
errors::Result<std::unique_ptr<ProcessHandle>> OpenProcess(pid_t pid);

}  // namespace varnix::daemon
