// Termination by SIGTERM or SIGINT, taken synchronously. A handler (installed first thing in
// main) turns the signal into a byte on a pipe, whichever thread the kernel picks, since libraries
// may have started threads of their own before main; one thread then waits for that byte.
#pragma once

namespace varnix::os {

void CatchTerminationSignals();
// Returns the signal number once SIGTERM or SIGINT arrives.
int WaitForTerminationSignal();
// Makes WaitForTerminationSignal return, as if SIGTERM had arrived.
void RequestTermination();

}  // namespace varnix::os
