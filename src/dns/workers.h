// Threads for the resolver's concurrent work: the parallel upstream exchanges (raced by
// FirstSuccess, the core's nameservers too) and the second address family of a host lookup. A
// thread that has finished a task waits a while for the next one instead of ending, so a lookup
// does not pay for starting threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace varnix::dns {

// How long a thread without work waits for a task before it ends.
inline constexpr std::chrono::seconds kWorkerIdleTime{10};

// Runs `task` on a waiting thread, or on a new one when none waits: a task never waits for
// another, since each may take a whole upstream timeout. An exception escaping a task is reported
// and ends only that task and its thread.
void RunOnWorker(std::function<void()> task);

// What attempts run side by side came to: the first success, else each failure's text, and how
// many were still running when the wait ended (only a deadline ends it early).
template <typename T>
struct Raced {
  std::optional<T> success;
  std::vector<std::string> failures;
  std::size_t unfinished = 0;
};

// Starts every attempt on a worker at once and waits for the first success, for every attempt to
// fail, or for `until`, whichever comes first. Attempts still running finish on their own.
template <typename T>
Raced<T> FirstSuccess(std::vector<std::function<errors::Result<T>()>> attempts,
                      std::optional<std::chrono::steady_clock::time_point> until = {}) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable settled;
    Raced<T> raced;
  };
  auto shared = std::make_shared<Shared>();
  shared->raced.unfinished = attempts.size();
  for (auto& attempt : attempts) {
    RunOnWorker([shared, attempt = std::move(attempt)] {
      // Counted out however the attempt ends, an exception included.
      struct Leave {
        Shared& shared;
        ~Leave() {
          std::lock_guard lock(shared.mutex);
          --shared.raced.unfinished;
          shared.settled.notify_all();
        }
      } leave{*shared};
      auto result = attempt();
      std::lock_guard lock(shared->mutex);
      if (!result) {
        shared->raced.failures.push_back(result.error().Text());
      } else if (!shared->raced.success) {
        shared->raced.success = std::move(*result);
      }
    });
  }
  std::unique_lock lock(shared->mutex);
  auto done = [&] { return shared->raced.success || shared->raced.unfinished == 0; };
  if (until) {
    shared->settled.wait_until(lock, *until, done);
  } else {
    shared->settled.wait(lock, done);
  }
  return shared->raced;
}

}  // namespace varnix::dns
