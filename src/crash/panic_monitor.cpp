// The application's side of crash-output monitoring. The application starts the monitor program
// ("varnix-monitor", see src/monitor/) without waiting for it and hands it its standard error
// through a pipe. Its handlers for fatal signals and uncaught exceptions write a crash header
// ("panic: " or "fatal error: ") and the stack there, which the monitor reports when the
// application then fails.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "crash/monitor_channel.h"
#include "crash/safe.h"
#include "logging/logging.h"
#include "os/fd.h"
#include "os/paths.h"

extern char** environ;

namespace varnix::crash {
namespace {

// The standard error the process was started with, the monitor's channel for the exit note, and
// the monitor.
int original_stderr = -1;
int exit_note = -1;
pid_t monitor_pid = -1;

using os::WriteAll;

// --- Crash text: the header and the stack, then the process dies as it would have. ---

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

// --- The monitor. ---

// A write to a pipe nobody reads any more raises SIGPIPE. When that pipe is our standard error,
// the monitor has ended: standard error goes back to where it went before, so the process and its
// logging carry on. Any other broken pipe just fails the write (EPIPE) instead of ending us.
void OnBrokenPipe(int) {
  int saved = errno;
  pollfd pfd{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLERR | POLLHUP)) != 0) {
    ::dup2(original_stderr, STDERR_FILENO);
    ::waitpid(monitor_pid, nullptr, WNOHANG);  // no zombie of it while we run
  }
  errno = saved;
}

// A pipe whose ends are closed on exec and lie above the standard descriptors and kExitNoteFd,
// so that handing them to the monitor at those numbers never meets the same number.
errors::Status OpenPipe(int ends[2]) {
  int raw[2];
  if (::pipe(raw) != 0) return std::unexpected(errors::FromErrno("pipe", "", errno));
  for (int i = 0; i < 2; ++i) {
    ends[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, kExitNoteFd + 1);
    ::close(raw[i]);
  }
  if (ends[0] >= 0 && ends[1] >= 0) return {};
  int err = errno;
  for (int i = 0; i < 2; ++i) {
    if (ends[i] >= 0) ::close(ends[i]);
  }
  return std::unexpected(errors::FromErrno("fcntl", "", err));
}

// Starts the monitor with the read ends of both pipes; returns once it runs.
errors::Result<pid_t> SpawnMonitor(const std::string& path, int output_read, int note_read) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output_read, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, note_read, kExitNoteFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::string argv0 = path;
  char* argv[] = {argv0.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(errors::FromErrno("fork/exec", path, rc));
  return pid;
}

// From here on our standard error goes through the monitor, and the exit note has a reader.
errors::Status StartMonitor() {
  int output[2], note[2];
  if (auto opened = OpenPipe(output); !opened) return opened;
  if (auto opened = OpenPipe(note); !opened) {
    ::close(output[0]);
    ::close(output[1]);
    return opened;
  }
  auto spawned = SpawnMonitor(os::GetSidecarPath(kMonitorProgram), output[0], note[0]);
  ::close(output[0]);
  ::close(note[0]);
  original_stderr = spawned ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, kExitNoteFd + 1) : -1;
  if (original_stderr < 0) {
    int err = errno;
    ::close(output[1]);
    ::close(note[1]);
    if (!spawned) return std::unexpected(spawned.error());
    // The monitor sees both channels end and goes, as after any end of ours.
    return std::unexpected(errors::FromErrno("fcntl", "", err));
  }
  monitor_pid = *spawned;
  struct sigaction broken_pipe {};
  broken_pipe.sa_handler = &OnBrokenPipe;
  broken_pipe.sa_flags = SA_RESTART;
  sigemptyset(&broken_pipe.sa_mask);
  ::sigaction(SIGPIPE, &broken_pipe, nullptr);
  ::dup2(output[1], STDERR_FILENO);
  ::close(output[1]);
  exit_note = note[1];
  // Programs we start (a restarted application among them) write where we were started to write,
  // and a restarted application starts a monitor of its own on that.
  logging::SetConsoleStderrFd(original_stderr);
  return {};
}

}  // namespace

void InitPanicHandler() {
  InstallCrashHandlers();
  if (auto started = StartMonitor(); !started) {
    spdlog::warn("crash monitor not started, crashes go unreported: {}", started.error());
  }
}

void NoteToMonitor(std::string_view line) {
  // One write of a short line: notes from several threads never interleave in the pipe.
  if (exit_note >= 0) WriteAll(exit_note, line);
}

void ExitProcess(int status) {
  if (exit_note >= 0) {
    WriteAll(exit_note, "exit " + std::to_string(status) + "\n");
  }
  std::_Exit(status);
}

}  // namespace varnix::crash
