// polkit decides, through `pkcheck`, for the caller's process (pid, start time and uid, so a reused
// pid is not mistaken for it): the start time is the one read at accept, and the process must
// still be that one when polkit is asked. Verdicts are kept for a few seconds: the app polls
// several times a second, and a session that stops being active loses its right within that time.
// pkcheck runs under a deadline: a hung polkit holds no caller's connection for longer.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <map>
#include <mutex>
#include <tuple>

#include "daemon/caller_policy.h"
#include "os/peer_credentials.h"
#include "run/run.h"
#include "text/text.h"

namespace varnix::daemon {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kVerdictLifetime = std::chrono::seconds(5);
constexpr std::size_t kMaxVerdicts = 1024;
constexpr auto kPolkitDeadline = std::chrono::seconds(5);
constexpr std::size_t kMaxReason = 300;
// How long a granted user counts as trusted for the connections kept for such users.
constexpr auto kTrustLifetime = std::chrono::minutes(1);

class PolkitPolicy final : public CallerPolicy {
 public:
  errors::Status Authorize(const Caller& caller) override {
    if (caller.uid == 0) return {};
    auto now = os::ProcessStartTime(caller.pid);
    if (caller.start_time == 0 || now != caller.start_time) {
      return errors::Fail("the connecting process has gone");
    }
    Key key{caller.pid, caller.start_time, caller.uid};
    if (auto kept = Kept(key)) return *kept;
    auto verdict = Ask(caller);
    Keep(key, verdict);
    return verdict;
  }

  bool Trusted(uid_t uid) const override {
    if (uid == 0) return true;
    std::lock_guard lock(mutex_);
    auto granted = granted_.find(uid);
    return granted != granted_.end() && Clock::now() - granted->second < kTrustLifetime;
  }

 private:
  using Key = std::tuple<pid_t, std::uint64_t, uid_t>;
  struct Verdict {
    errors::Status status;
    Clock::time_point until;
  };

  static errors::Status Ask(const Caller& caller) {
    auto subject = fmt::format("{},{},{}", caller.pid, caller.start_time, caller.uid);
    auto out = run::ExecOutput({.path = "pkcheck",
                                .args = {"--action-id", kControlAction, "--process", subject},
                                .timeout = kPolkitDeadline});
    if (out.status) return {};
    // polkit's own words tell the user what to fix ("Not authorized.", a polkit that is not
    // running, an action that is not installed); a tool's answer is cut to a line's length.
    auto said = text::TrimSpace(out.text);
    if (said.empty()) said = out.status.error().Text();
    if (said.size() > kMaxReason) said = said.substr(0, kMaxReason) + "...";
    spdlog::info("uid {} refused by polkit: {}", caller.uid, said);
    return errors::Fail(fmt::format(
        "uid {} may not use this service: it needs an active local session (polkit: {})",
        caller.uid, said));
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
    if (status) {
      if (granted_.size() >= kMaxVerdicts) granted_.clear();
      granted_.insert_or_assign(std::get<uid_t>(key), now);
    }
  }

  mutable std::mutex mutex_;
  std::map<Key, Verdict> verdicts_;
  std::map<uid_t, Clock::time_point> granted_;  // when each user was last granted
};

}  // namespace

std::shared_ptr<CallerPolicy> NewCallerPolicy() {
  return std::make_shared<PolkitPolicy>();
}

}  // namespace varnix::daemon
