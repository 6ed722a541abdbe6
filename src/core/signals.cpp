#include "core/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace varnix::helper {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  auto set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForTerminationSignal() {
  auto set = TerminationSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

void RequestTermination() {
  ::kill(::getpid(), SIGTERM);
}

}  // namespace varnix::helper
