// polkit decides, through `pkcheck`, for the caller's process (pid, start time and uid, so a reused
// pid is not mistaken for it). Verdicts are kept for a few seconds: the app polls several times a
// second, and a session that stops being active loses its right within that time.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>

#include "daemon/caller_policy.h"
#include "run/run.h"

namespace varnix::daemon {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kVerdictLifetime = std::chrono::seconds(5);
constexpr std::size_t kMaxVerdicts = 1024;

// Field 22 of /proc/PID/stat: when the process started, in clock ticks after boot.
std::string StartTimeOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto end_of_name = stat.rfind(')');  // the name may hold spaces and parentheses
  if (end_of_name == std::string::npos) return "";
  std::istringstream fields(stat.substr(end_of_name + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}

class PolkitPolicy final : public CallerPolicy {
 public:
  errors::Status Authorize(const Caller& caller) override {
    if (caller.uid == 0) return {};
    auto start = StartTimeOf(caller.pid);
    if (start.empty()) return errors::Fail("the connecting process has gone");
    Key key{caller.pid, start, caller.uid};
    if (auto kept = Kept(key)) return *kept;
    auto verdict = Ask(caller, start);
    Keep(key, verdict);
    return verdict;
  }

 private:
  using Key = std::tuple<pid_t, std::string, uid_t>;
  struct Verdict {
    errors::Status status;
    Clock::time_point until;
  };

  static errors::Status Ask(const Caller& caller, const std::string& start) {
    auto subject = fmt::format("{},{},{}", caller.pid, start, caller.uid);
    auto out = run::ExecOutput(
        {.path = "pkcheck", .args = {"--action-id", kControlAction, "--process", subject}});
    if (out.status) return {};
    spdlog::info("uid {} refused by polkit: {}", caller.uid, out.status.error());
    return errors::Fail(fmt::format(
        "uid {} may not use this service: it needs an active local session (polkit)", caller.uid));
  }

  std::optional<errors::Status> Kept(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = verdicts_.find(key);
    if (it == verdicts_.end() || it->second.until < Clock::now()) return std::nullopt;
    return it->second.status;
  }

  void Keep(const Key& key, const errors::Status& status) {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    if (verdicts_.size() >= kMaxVerdicts) {
      std::erase_if(verdicts_, [&](const auto& entry) { return entry.second.until < now; });
      if (verdicts_.size() >= kMaxVerdicts) verdicts_.clear();
    }
    verdicts_.insert_or_assign(key, Verdict{status, now + kVerdictLifetime});
  }

  std::mutex mutex_;
  std::map<Key, Verdict> verdicts_;
};

}  // namespace

std::shared_ptr<CallerPolicy> NewCallerPolicy() {
  return std::make_shared<PolkitPolicy>();
}

}  // namespace varnix::daemon
