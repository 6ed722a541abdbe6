// The resolver's worker threads: every task runs at once, and finished threads take later tasks.
#include "dns/workers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace varnix::dns {
namespace {

using namespace std::chrono_literals;

// Counts finished tasks and the threads (kernel ids, not reused soon) they ran on.
struct Finished {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  std::set<pid_t> threads;

  void Add() {
    std::lock_guard lock(mutex);
    ++count;
    threads.insert(::gettid());
    changed.notify_all();
  }
  bool WaitFor(int wanted) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return count >= wanted; });
  }
};

TEST(Workers, TasksThatWaitForEachOtherAllRun) {
  // Each task waits until all have started: they only end if none waits for a free thread.
  constexpr int kTasks = 8;
  Finished started;
  Finished ended;
  for (int i = 0; i < kTasks; ++i) {
    RunOnWorker([&] {
      started.Add();
      started.WaitFor(kTasks);
      ended.Add();
    });
  }
  ASSERT_TRUE(ended.WaitFor(kTasks));
  EXPECT_EQ(ended.threads.size(), static_cast<size_t>(kTasks));
}

// The kernel ids of this process's threads.
std::set<pid_t> Threads() {
  std::set<pid_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(std::stoi(entry.path().filename().string()));
  }
  return ids;
}

TEST(Workers, TasksOneAfterAnotherStartNoThreadEach) {
  constexpr int kTasks = 20;
  Finished ended;
  auto before = Threads();
  for (int i = 1; i <= kTasks; ++i) {
    RunOnWorker([&] { ended.Add(); });
    ASSERT_TRUE(ended.WaitFor(i));
    std::this_thread::sleep_for(10ms);  // the thread goes back to waiting
  }
  std::erase_if(ended.threads, [&](pid_t id) { return before.contains(id); });
  EXPECT_LE(ended.threads.size(), 1u) << "threads started for the tasks";
}

TEST(Workers, AnExceptionEndsOnlyItsTask) {
  Finished ended;
  RunOnWorker([] { throw std::runtime_error("task failed"); });
  RunOnWorker([&] { ended.Add(); });
  EXPECT_TRUE(ended.WaitFor(1));
}

}  // namespace
}  // namespace varnix::dns
