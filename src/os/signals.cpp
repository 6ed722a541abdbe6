#include "os/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace varnix::os {
namespace {

int pipe_fds[2] = {-1, -1};

void OnTermination(int signal) {
  int saved = errno;
  char byte = static_cast<char>(signal);
  (void)!::write(pipe_fds[1], &byte, 1);
  errno = saved;
}

}  // namespace

void CatchTerminationSignals() {
  if (pipe_fds[0] >= 0) return;
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  ::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);  // a flood of signals never blocks the handler
  struct sigaction action {};
  action.sa_handler = &OnTermination;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

int WaitForTerminationSignal() {
  CatchTerminationSignals();  // a process that never asked for it, such as a test, waits too
  char byte = 0;
  while (::read(pipe_fds[0], &byte, 1) != 1) {
    if (errno != EINTR) return SIGTERM;
  }
  return byte;
}

void RequestTermination() {
  OnTermination(SIGTERM);
}

}  // namespace varnix::os
