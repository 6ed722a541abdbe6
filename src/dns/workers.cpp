#include "dns/workers.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "crash/safe.h"

namespace varnix::dns {
namespace {

class Workers {
 public:
  void Run(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      // Each queued task needs a waiting thread of its own; a woken thread still counts as
      // waiting until it has taken its task.
      if (waiting_ > tasks_.size()) {
        tasks_.push_back(std::move(task));
        added_.notify_one();
        return;
      }
    }
    // A new thread starts with this task, so a thread that cannot start leaves nothing queued.
    crash::StartGuarded([this, task = std::move(task)]() mutable { Work(std::move(task)); });
  }

 private:
  // Runs the task, then the queued ones, until none comes for the idle time.
  void Work(std::function<void()> task) {
    for (;;) {
      task();
      task = nullptr;  // what the task holds is released before the thread waits
      std::unique_lock lock(mutex_);
      ++waiting_;
      bool has_task = added_.wait_for(lock, kWorkerIdleTime, [this] { return !tasks_.empty(); });
      --waiting_;
      if (!has_task) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
  }

  std::mutex mutex_;
  std::condition_variable added_;
  std::deque<std::function<void()>> tasks_;
  size_t waiting_ = 0;
};

}  // namespace

void RunOnWorker(std::function<void()> task) {
  // Never destroyed: waiting threads use it up to the process's end.
  static auto* workers = new Workers();
  workers->Run(std::move(task));
}

}  // namespace varnix::dns
