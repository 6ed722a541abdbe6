// The crash-output monitor. The process the user starts re-runs itself as a child and watches the
// child's standard error for a crash header ("panic: " or "fatal error: "), which the child's
// handlers for fatal signals and uncaught exceptions write together with the stack. When the
// child then fails, the crash text is reported with "output.log" attached.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "crash/safe.h"
#include "os/paths.h"

extern char** environ;

namespace varnix::crash {
namespace {

constexpr const char* kChildMarker = "VARNIX_CRASH_MONITOR_CHILD";
constexpr int kCrashSettleMs = 300;

volatile pid_t monitored_child = 0;

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

bool IsCrashHeader(std::string_view line) {
  return line.starts_with("panic: ") || line.starts_with("fatal error: ");
}

// --- In the child: write the crash header and stack, then die as before. ---

void OnFatalSignal(int signal) {
  char header[128];
  int n = std::snprintf(header, sizeof header, "fatal error: unexpected signal SIG%s (%s)\n\n",
                        sigabbrev_np(signal) ? sigabbrev_np(signal) : "?", sigdescr_np(signal));
  if (n > 0) WriteAll(STDERR_FILENO, std::string_view(header, static_cast<size_t>(n)));
  errors::WriteStack(STDERR_FILENO, 1);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void OnTerminate() {
  std::string what = "terminate called without an active exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  WriteAll(STDERR_FILENO, "panic: " + what + "\n\n");
  errors::WriteStack(STDERR_FILENO, 1);
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void InstallCrashHandlers() {
  // A handler that runs on its own stack still reports a stack overflow. The stack is large
  // enough to read the debug information there, and costs no memory until a crash touches it.
  static char alternate[256 * 1024];
  stack_t ss{};
  ss.ss_sp = alternate;
  ss.ss_size = sizeof alternate;
  ::sigaltstack(&ss, nullptr);
  struct sigaction action {};
  action.sa_handler = &OnFatalSignal;
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
    ::sigaction(signal, &action, nullptr);
  std::set_terminate(&OnTerminate);
  // Sets up the unwinder now; the debug information is read only when a stack is printed.
  errors::Stack::Capture();
}

// --- In the monitor. ---

std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

[[noreturn]] void FailToMonitor(const errors::Error& err) {
  spdlog::critical("crash monitor: {}", err);
  CaptureError(err);
  Flush(std::chrono::seconds(10));
  std::exit(1);
}

struct Tracked {
  std::string held;  // crash text held back until the child's end decides its fate
  int status = 0;    // the child's wait status
};

// Passes the child's standard error through, holding back crash text; returns once the child ended.
Tracked Track(int from_child, pid_t child) {
  Tracked tracked;
  std::string partial;
  bool holding = false;
  std::optional<int> exited;
  for (;;) {
    pollfd pfd{from_child, POLLIN, 0};
    int ready = ::poll(&pfd, 1, holding ? kCrashSettleMs : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {  // crash text, but the child goes on: it was no crash after all
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) {
        exited = status;
        continue;
      }
      WriteAll(STDERR_FILENO, tracked.held);
      tracked.held.clear();
      holding = false;
      continue;
    }
    char buffer[4096];
    ssize_t n = ::read(from_child, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buffer, static_cast<size_t>(n));
    for (size_t newline; (newline = partial.find('\n')) != std::string::npos;) {
      auto line = partial.substr(0, newline + 1);
      partial.erase(0, newline + 1);
      if (!holding && IsCrashHeader(line)) holding = true;
      if (holding) {
        tracked.held += line;
      } else {
        WriteAll(STDERR_FILENO, line);
      }
    }
  }
  if (holding) {
    tracked.held += partial;
  } else {
    WriteAll(STDERR_FILENO, partial);
  }
  if (exited) {
    tracked.status = *exited;
  } else {
    while (::waitpid(child, &tracked.status, 0) < 0 && errno == EINTR) {
    }
  }
  return tracked;
}

[[noreturn]] void RunMonitor() {
  auto args = OwnArguments();
  if (args.empty()) FailToMonitor(errors::Error("cannot read the program's arguments"));
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage{std::string(kChildMarker) + "=1"};
  for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) FailToMonitor(errors::FromErrno("pipe", "", errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t child = 0;
  int rc = posix_spawn(&child, os::GetExePath().c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[1]);
  if (rc != 0) FailToMonitor(errors::FromErrno("fork/exec", os::GetExePath(), rc));

  // Termination requests sent to the monitor go to the child, which handles them.
  monitored_child = child;
  struct sigaction forward {};
  forward.sa_handler = [](int signal) { ::kill(monitored_child, signal); };
  forward.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &forward, nullptr);
  ::sigaction(SIGINT, &forward, nullptr);

  auto tracked = Track(pipe_fds[0], child);
  bool failed = !WIFEXITED(tracked.status) || WEXITSTATUS(tracked.status) != 0;
  if (!tracked.held.empty()) {
    WriteAll(STDERR_FILENO, tracked.held);
    if (failed) panicHandler(tracked.held);
  }
  std::_Exit(WIFEXITED(tracked.status) ? WEXITSTATUS(tracked.status) : 1);
}

}  // namespace

void InitPanicHandler() {
  if (std::getenv(kChildMarker) != nullptr) {
    // The marker is for this process only: a program it starts (a restarted app among them) is
    // monitored afresh.
    ::unsetenv(kChildMarker);
    // A monitor that is killed outright must not leave the program running without it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1) ::raise(SIGTERM);
    InstallCrashHandlers();
    return;
  }
  RunMonitor();
}

}  // namespace varnix::crash
