/*
 * Runs a program with its standard output and error on pipes and hands back lines, exit status and
 * error text. Output is buffered between reads, so a line split over several reads comes out
 * whole. The exit status is collected once and kept, and RunToEnd chains the calls: output first,
 * then the status, then standard error.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace varnix::testing {
namespace {

// Reads until end of file or an error, so it blocks while a process still holds the writing end.
std::string Drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

}  // namespace

Child::Child(const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::string>& env) {
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the new program. The copies made by dup2 do not carry the
  // flag, so standard output and error survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  std::vector<std::string> argv_storage{path};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  // The given entries replace inherited ones of the same name.
  std::vector<std::string> env_storage(env);
  auto overridden = [&](std::string_view entry) {
    // The "=" stays in the name: "PATH=/bin" gives "PATH=", which does not match an entry such as
    // "PATHS=x".
    auto name = entry.substr(0, entry.find('=') + 1);
    return std::any_of(env.begin(), env.end(),
                       [&](const std::string& e) { return e.starts_with(name); });
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) env_storage.emplace_back(*e);
  }
  // These hold pointers into the storage vectors, which must not change until execve. They are
  // filled before the fork because allocating in the child could hang on a lock held by another
  // thread.
  std::vector<char*> argv, envp;
  for (auto& a : argv_storage) argv.push_back(a.data());
  for (auto& e : env_storage) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_ = ::fork();
  // If execve fails, the child leaves with status 127, which Wait then reports like any other exit
  // status.
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // Signals blocked by the test runner must not stay blocked in the program under test.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
}

Child::~Child() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  ::close(stdout_fd_);
  ::close(stderr_fd_);
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  // One deadline covers the whole call, however many partial reads a line takes.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto newline = stdout_buffer_.find('\n'); newline != std::string::npos) {
      auto line = stdout_buffer_.substr(0, newline);
      stdout_buffer_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{stdout_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    // At end of file an unfinished line stays in the buffer, where ReadToEnd picks it up.
    if (n <= 0) return std::nullopt;
    stdout_buffer_.append(buffer, static_cast<size_t>(n));
  }
}

// Each line gets the full timeout anew, so a child that keeps writing may take longer in total.
std::string Child::ReadToEnd(std::chrono::milliseconds timeout) {
  std::string text;
  while (auto line = ReadLine(timeout)) text += *line + "\n";
  text += stdout_buffer_;
  stdout_buffer_.clear();
  return text;
}

void Child::Signal(int signal) {
  ::kill(pid_, signal);
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

std::string Child::Stderr() {
  return Drain(stderr_fd_);
}

Finished RunToEnd(const std::string& path, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, std::chrono::milliseconds timeout) {
  Child child(path, args, env);
  Finished finished;
  // Read standard output to its end first so a chatty child never blocks on a full pipe.
  finished.out = child.ReadToEnd(timeout);
  auto status = child.Wait(timeout);
  // -1 means that no exit status came within the timeout.
  finished.status = status.value_or(-1);
  finished.err = child.Stderr();
  return finished;
}

}  // namespace varnix::testing
