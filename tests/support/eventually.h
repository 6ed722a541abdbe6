// Waiting in tests for something another process or thread brings about.
#pragma once

#include <chrono>
#include <thread>

namespace varnix::testing {

// Checks `condition` every `interval` until it holds or `timeout` has passed (with one last check
// then); whether it held.
template <class Condition>
bool Eventually(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  for (auto end = std::chrono::steady_clock::now() + timeout;;
       std::this_thread::sleep_for(interval)) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

}  // namespace varnix::testing
