/*
 * Spawns programs, collects their output and turns their wait status into a Status. Start only
 * spawns, so its caller owns the pid and has to reap it; RunWithOutputs and ExecOutput do both
 * halves themselves. ExecOutput sends both output streams into one pipe, reads that to its end and
 * then waits for the exit, with one deadline over the two steps.
 */
#include "run/run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

extern char** environ;

namespace varnix::run {
namespace {

// The null-terminated pointer array that posix_spawnp takes, over strings it owns. The pointers
// lead into storage, so a copied Argv would still point at the strings of the original.
struct Argv {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  explicit Argv(std::vector<std::string> items) : storage(std::move(items)) {
    // Pointers are taken only once storage is complete: a short string keeps its text inside the
    // object, so a growing vector would leave them dangling.
    for (auto& item : storage) pointers.push_back(item.data());
    pointers.push_back(nullptr);
  }
  char** data() { return pointers.data(); }
};

std::vector<std::string> ArgvOf(const Command& cmd) {
  // Path "ip" with args {"route"} gives {"ip", "route"}; argv0 changes only the first word, not
  // which program is run.
  std::vector<std::string> argv{cmd.argv0.empty() ? cmd.path : cmd.argv0};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  return argv;
}

}  // namespace

std::string ExitText(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    // Gives "KILL" for SIGKILL, and null for a signal without a name, which is then shown by its
    // number.
    const char* name = sigabbrev_np(WTERMSIG(wait_status));
    return std::string("signal: ") + (name ? name : std::to_string(WTERMSIG(wait_status)));
  }
  return "unknown exit";
}

errors::Result<pid_t> Start(const Command& cmd, int stdout_fd, int stderr_fd, int stdin_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd < 0) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  }
  // The child carries out these actions in the order they were added. The copies have to come
  // before closefrom, which closes the descriptors they are made from.
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
  // Only the standard streams go to the program, whatever else the caller holds open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // argv and env must outlive the posix_spawnp call, which reads through their pointers.
  Argv argv(ArgvOf(cmd));
  std::optional<Argv> env;
  if (cmd.env) env.emplace(*cmd.env);
  // A program with a deadline leads a group of its own, so that all it started can be killed.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (cmd.timeout.count() > 0) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's own pid its group id, so ExecOutput can later address the whole
    // group as -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cmd.path.c_str(), &actions, &attributes, argv.data(),
                        env ? env->data() : environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) return std::unexpected(errors::FromErrno("fork/exec", cmd.path, rc));
  return pid;
}

namespace {

// The wait status of the ended process.
errors::Result<int> WaitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // EINTR means that a signal interrupted the wait, not that the child ended, so the loop waits
    // again.
    if (errno != EINTR) return std::unexpected(errors::FromErrno("wait", "", errno));
  }
  return status;
}

using Clock = std::chrono::steady_clock;

// Reads `fd` to its end into `text`; false when the deadline (if any) passed first.
bool ReadUntil(int fd, std::optional<Clock::time_point> deadline, std::string& text) {
  std::array<char, 4096> buffer{};
  for (;;) {
    if (deadline) {
      // Rounded up: 0.4 ms left becomes a 1 ms poll, where truncation would give 0 and report a
      // time-out too early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      pollfd pfd{fd, POLLIN, 0};
      int ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return false;
    }
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // 0 means that every copy of the write end is closed, including those inherited by programs
    // the child started. A read error also ends the text here.
    if (n <= 0) return true;
    text.append(buffer.data(), static_cast<size_t>(n));
  }
}

// The wait status of the process once it ends; none when the deadline (if any) passed first.
std::optional<errors::Result<int>> WaitUntil(pid_t pid, std::optional<Clock::time_point> deadline) {
  if (!deadline) return WaitStatus(pid);
  for (;;) {
    int status = 0;
    // waitpid has no time limit of its own, so it is polled every 2 ms; it returns 0 while the
    // process still runs.
    pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) return std::unexpected(errors::FromErrno("wait", "", errno));
    if (ended == pid) return status;
    // Checked after waitpid, so a process that has already ended is reported by its status even if
    // the deadline has just passed.
    if (Clock::now() >= *deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

errors::Status StatusOf(int wait_status) {
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return {};
  return errors::Fail(ExitText(wait_status));
}

}  // namespace

errors::Status Wait(pid_t pid) {
  auto status = WaitStatus(pid);
  if (!status) return std::unexpected(status.error());
  return StatusOf(*status);
}

// cmd.timeout sets no limit here, as Wait blocks until the program ends.
errors::Status RunWithOutputs(const Command& cmd, int stdout_fd, int stderr_fd) {
  auto pid = Start(cmd, stdout_fd, stderr_fd);
  if (!pid) return std::unexpected(pid.error());
  return Wait(*pid);
}

Output ExecOutput(const Command& cmd) {
  std::array<int, 2> pipe_fds{};
  if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
    return {{}, std::unexpected(errors::FromErrno("pipe", "", errno))};
  }
  // The parent's own write end has to be closed after this, or the read below would never see the
  // end of the pipe.
  auto pid = Start(cmd, pipe_fds[1], pipe_fds[1]);
  ::close(pipe_fds[1]);
  Output out;
  if (!pid) {
    ::close(pipe_fds[0]);
    out.status = std::unexpected(pid.error());
    out.exit_code = -1;
    return out;
  }
  std::optional<Clock::time_point> deadline;
  // One point in time for both steps: with a 10 s timeout, a read that took 7 s leaves 3 s for the
  // exit.
  if (cmd.timeout.count() > 0) deadline = Clock::now() + cmd.timeout;
  // Read before waiting: a program that fills the pipe blocks until someone empties it, and would
  // never exit.
  bool in_time = ReadUntil(pipe_fds[0], deadline, out.text);
  ::close(pipe_fds[0]);
  // A program can close its output and run on, so the exit needs the deadline too.
  auto ended = in_time ? WaitUntil(*pid, deadline) : std::nullopt;
  // Empty only after a time-out, so Start has given the program its own group. The kill comes
  // before the wait, which then reaps the process.
  if (!ended) {
    ::kill(-*pid, SIGKILL);  // the program and everything it started
    (void)WaitStatus(*pid);
  }
  // The 0 is only a filler; the time-out branch comes first and never reads it.
  auto status = ended.value_or(0);
  if (!ended) {
    out.status = errors::Fail(fmt::format("timed out after {} ms", cmd.timeout.count()));
    out.exit_code = -1;
  } else if (!status) {
    out.status = std::unexpected(status.error());
    out.exit_code = -1;
  } else {
    out.status = StatusOf(*status);
    out.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  return out;
}

}  // namespace varnix::run
