// Threads for the resolver's concurrent work: the parallel upstream exchanges and the second
// address family of a host lookup. A thread that has finished a task waits a while for the next
// one instead of ending, so a lookup does not pay for starting threads.
#pragma once

#include <chrono>
#include <functional>

namespace varnix::dns {

// How long a thread without work waits for a task before it ends.
inline constexpr std::chrono::seconds kWorkerIdleTime{10};

// Runs `task` on a waiting thread, or on a new one when none waits: a task never waits for
// another, since each may take a whole upstream timeout. An exception escaping a task is reported
// and ends only that task and its thread.
void RunOnWorker(std::function<void()> task);

}  // namespace varnix::dns
