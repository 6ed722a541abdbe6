// Termination by SIGTERM or SIGINT, taken synchronously: the signals are blocked in every thread
// (block them first thing in main, before any thread starts) and one thread waits for them.
#pragma once

namespace varnix::helper {

void BlockTerminationSignals();
// Returns the signal number once SIGTERM or SIGINT arrives.
int WaitForTerminationSignal();
// Makes WaitForTerminationSignal return, as if SIGTERM had arrived.
void RequestTermination();

}  // namespace varnix::helper
