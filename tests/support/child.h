// A program under test, run as a child process with its outputs captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace varnix::testing {

class Child {
 public:
  // Starts `path` with `args`; `env` entries ("NAME=value") are added to the current environment.
  Child(const std::string& path, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {});
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of standard output, or nothing when none arrives in time.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Everything left on standard output until the child closes it (or the timeout passes), a last
  // line without a line end included.
  std::string ReadToEnd(std::chrono::milliseconds timeout);
  void Signal(int signal);
  // The exit status (or 128 + signal), or nothing when the child is still running after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Everything the child wrote on standard error (after it has exited).
  std::string Stderr();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdout_buffer_;
  std::optional<int> status_;
};

// Runs a program to its end; returns exit status, standard output and standard error.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};
Finished RunToEnd(const std::string& path, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace varnix::testing
