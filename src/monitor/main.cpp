// varnix-monitor: the crash-output monitor of the application, which starts it first thing (see
// crash::InitPanicHandler). It passes the application's standard error (its standard input) on to
// its own and looks for the header of a crash report ("panic: " or "fatal error: "). From such a
// header on it holds the text back; when the application goes on for 300 ms the text was no crash
// and is passed on. When the application ends while text is held and it did not end successfully,
// the text is written out and reported with "output.log" attached. When the application ends
// without a successful exit while the system proxy it switched on is still on, the monitor switches
// the proxy off at once: the proxy points at a core that is going away with the application. It
// links no window toolkit: it costs the application's start-up nothing.
#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "crash/monitor_channel.h"
#include "crash/safe.h"
#include "logging/logging.h"
#include "os/fd.h"
#include "sysproxy/sysproxy.h"
#include "text/text.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Crash text followed by this much more life was no crash.
constexpr auto kCrashSettle = 300ms;
// After the application is gone, programs it started may still hold its standard error for a
// moment; the monitor passes their output on this long at most.
constexpr auto kAfterAppGone = 1s;

using varnix::os::WriteAll;

bool IsCrashHeader(std::string_view line) {
  return line.starts_with("panic: ") || line.starts_with("fatal error: ");
}

int Milliseconds(Clock::duration d) {
  return static_cast<int>(
      std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// Reads what is there; false at the end of the channel (or when it fails).
bool ReadSome(int fd, std::string& into) {
  char buffer[4096];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  into.append(buffer, static_cast<size_t>(n));
  return true;
}

class Watch {
 public:
  // `on_app_gone` runs once, as soon as the application is gone (its notes are all read then).
  Watch(int output, int exit_note, int pass_to, std::function<void(const Watch&)> on_app_gone)
      : output_(output),
        exit_note_(exit_note),
        pass_to_(pass_to),
        on_app_gone_(std::move(on_app_gone)) {}

  // Passes the output on until its end (or a while after the application is gone).
  void Run() {
    for (;;) {
      pollfd fds[2] = {{output_, POLLIN, 0}, {app_gone_ ? -1 : exit_note_, POLLIN, 0}};
      int ready = ::poll(fds, 2, Timeout());
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready == 0) {
        if (app_gone_) break;  // only programs it started still hold the output
        Release();             // the application went on: it was no crash
        continue;
      }
      if (fds[1].revents != 0 && !ReadSome(exit_note_, note_)) AppGone();
      if (fds[0].revents != 0) {
        if (!ReadSome(output_, partial_)) break;
        TakeLines();
      }
    }
    if (!held_.empty()) {
      held_ += partial_;
    } else {
      WriteAll(pass_to_, partial_);
    }
    partial_.clear();
    // The output ended with the application, whose notes were written before: read them all.
    while (!app_gone_) {
      if (!ReadSome(exit_note_, note_)) AppGone();
    }
  }

  const std::string& held() const { return held_; }
  // Whether the application failed: it left no note of a successful end.
  bool Failed() const {
    auto at = note_.rfind("exit ");
    if (at == std::string::npos || (at != 0 && note_[at - 1] != '\n') || !note_.ends_with('\n')) {
      return true;
    }
    auto status = varnix::text::ParseInteger<int>(
        std::string_view(note_).substr(at + 5, note_.size() - at - 6));
    return !status || *status != 0;
  }

  // Whether the application's last word on the system proxy was that it switched it on.
  bool ProxyLeftOn() const {
    auto on = note_.rfind(varnix::crash::kProxyOnNote);
    auto off = note_.rfind(varnix::crash::kProxyOffNote);
    return on != std::string::npos && (off == std::string::npos || off < on);
  }

 private:
  int Timeout() const {
    if (app_gone_) return Milliseconds(gone_at_ + kAfterAppGone - Clock::now());
    return held_.empty() ? -1 : Milliseconds(kCrashSettle);
  }

  void TakeLines() {
    for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      std::string_view line(partial_.data(), end + 1);
      if (held_.empty() && !IsCrashHeader(line)) {
        WriteAll(pass_to_, line);
      } else {
        held_ += line;
      }
      partial_.erase(0, end + 1);
    }
  }

  void Release() {
    WriteAll(pass_to_, held_);
    held_.clear();
  }

  void AppGone() {
    app_gone_ = true;
    gone_at_ = Clock::now();
    if (on_app_gone_) on_app_gone_(*this);
  }

  int output_, exit_note_, pass_to_;
  std::function<void(const Watch&)> on_app_gone_;
  std::string partial_;  // the start of a line not yet ended
  std::string held_;     // crash text held back until the application's end decides its fate
  std::string note_;
  bool app_gone_ = false;
  Clock::time_point gone_at_;
};

}  // namespace

int main() {
  using namespace varnix;
  // The terminal's interrupt and quit keys reach the whole process group: the monitor stays to
  // report what they do to the application. A standard error closed under it only loses output.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  logging::InitConsoleLogging();
  Watch watch(STDIN_FILENO, crash::kExitNoteFd, STDERR_FILENO, [](const Watch& ended) {
    if (!ended.Failed() || !ended.ProxyLeftOn()) return;
    auto off = sysproxy::NewSystemProxy(kHostPlatform)->TurnOff();
    if (!off) spdlog::error("switch the system proxy off after the app ended: {}", off.error());
  });
  watch.Run();
  if (watch.held().empty()) return 0;
  WriteAll(STDERR_FILENO, watch.held());
  if (watch.Failed()) {
    crash::InitSentry("main");
    crash::panicHandler(watch.held());
  }
  return 0;
}
