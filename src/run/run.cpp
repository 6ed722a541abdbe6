#include "run/run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace varnix::run {
namespace {

struct Argv {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  explicit Argv(std::vector<std::string> items) : storage(std::move(items)) {
    for (auto& item : storage) pointers.push_back(item.data());
    pointers.push_back(nullptr);
  }
  char** data() { return pointers.data(); }
};

std::vector<std::string> ArgvOf(const Command& cmd) {
  std::vector<std::string> argv{cmd.argv0.empty() ? cmd.path : cmd.argv0};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  return argv;
}

}  // namespace

std::string ExitText(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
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
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
  // Only the standard streams go to the program, whatever else the caller holds open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  Argv argv(ArgvOf(cmd));
  std::optional<Argv> env;
  if (cmd.env) env.emplace(*cmd.env);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cmd.path.c_str(), &actions, nullptr, argv.data(),
                        env ? env->data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(errors::FromErrno("fork/exec", cmd.path, rc));
  return pid;
}

namespace {

// The wait status of the ended process.
errors::Result<int> WaitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errors::FromErrno("wait", "", errno));
  }
  return status;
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
  auto pid = Start(cmd, pipe_fds[1], pipe_fds[1]);
  ::close(pipe_fds[1]);
  Output out;
  if (!pid) {
    ::close(pipe_fds[0]);
    out.status = std::unexpected(pid.error());
    out.exit_code = -1;
    return out;
  }
  std::array<char, 4096> buffer{};
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.text.append(buffer.data(), static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  auto status = WaitStatus(*pid);
  if (!status) {
    out.status = std::unexpected(status.error());
    out.exit_code = -1;
  } else {
    out.status = StatusOf(*status);
    out.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  return out;
}

}  // namespace varnix::run
