/*
 * Runs the redirector sidecar as a child process: a dry run, then the real one with its output
 * discarded, then a kill on request. Start uses one port for both runs, records the child in a
 * Process shared with a detached waiting thread, and returns at once. That thread and Stop meet
 * only at the Process mutex, which decides whether the pid may still be signalled. Stop acts on
 * the latest Process alone.
 */
#include "netfilter/netfilter.h"

#include <fcntl.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "network/network.h"
#include "os/paths.h"
#include "run/run.h"

extern char** environ;

namespace varnix::netfilter {
namespace {

constexpr const char* kDriverName = "nuvrelnetwork";
// The proxy core's executable names and those of related cores, whose traffic is not redirected.
constexpr const char* kProcessList =
    "clash.exe,clash-meta.exe,clash-meta-alpha.exe,verge-mihomo.exe,verge-mihomo-alpha.exe";

const std::map<int, const char*> kExitErrors = {
    {2, kRebootRequired}, {3, kInitEventHandler}, {4, kFailedConnectDriver}};

// This process's environment with `extra` entries added.
std::vector<std::string> EnvironmentWith(std::initializer_list<std::string> extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  env.insert(env.end(), extra);
  return env;
}

std::string DriverEntry() {
  return fmt::format("NETFILTER_DRIVER={}", kDriverName);
}

}  // namespace

// The waiting task reaps the process only under `mutex`, after marking it ended, so Stop never
// signals a process id the system may have given to another process.
struct Netfilter::Process {
  pid_t pid = -1;
  std::mutex mutex;
  bool ended = false;
};

Netfilter::Netfilter(std::string sidecar) : sidecar_(std::move(sidecar)) {}

Netfilter::~Netfilter() {
  // Closing a write end gives the sidecar end-of-file on its standard input; no signal is sent and
  // no exit awaited.
  for (int fd : stdin_writers_) ::close(fd);
}

TestResult Netfilter::Test(std::int64_t port) {
  auto out = run::ExecOutput({.path = sidecar_,
                              .args = {"--port", std::to_string(port), "-t"},
                              .env = EnvironmentWith({"NETFILTER_DRY_RUN=TRUE", DriverEntry()})});
  // The fixed error keys apply only when the run itself counts as failed: exit code 3 then yields
  // kInitEventHandler along with the captured text. Other outcomes keep the status that run
  // reported.
  if (auto known = kExitErrors.find(out.exit_code); known != kExitErrors.end() && !out.status) {
    return {out.text, errors::Fail(known->second)};
  }
  spdlog::info("netfilter test output: {}", out.text);
  return {out.text, out.status};
}

errors::Status Netfilter::Start(const std::string& target) {
  auto port = network::DicePort();
  if (!port) return std::unexpected(port.error());
  if (auto tested = Test(*port); !tested.status) {
    spdlog::info("test error: {}", tested.status.error());
    return tested.status;
  }
  std::array<int, 2> stdin_pipe{};
  // Close-on-exec keeps the write end out of the child, which would otherwise hold its own input
  // open and never see end-of-file.
  if (::pipe2(stdin_pipe.data(), O_CLOEXEC) != 0) {
    return std::unexpected(errors::FromErrno("pipe", "", errno));
  }
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  run::Command cmd{.path = sidecar_,
                   .args = {"-r", target, "-p", kProcessList, "--port", std::to_string(*port)},
                   .env = EnvironmentWith({DriverEntry()})};
  auto started = run::Start(cmd, devnull, devnull, stdin_pipe[0]);
  ::close(devnull);
  ::close(stdin_pipe[0]);
  if (!started) {
    ::close(stdin_pipe[1]);
    return std::unexpected(started.error());
  }
  auto process = std::make_shared<Process>();
  process->pid = *started;
  cmd_ = process;
  stdin_writers_.push_back(stdin_pipe[1]);
  // The lambda copies the shared_ptr, so the Process outlives this object and a later Start that
  // replaces cmd_.
  std::thread([process] {
    siginfo_t info{};
    // WNOWAIT reports the exit but leaves the child unreaped, so its pid stays reserved. This
    // blocks without the mutex, or Stop would wait for the very exit it is meant to cause.
    while (::waitid(P_PID, static_cast<id_t>(process->pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(process->mutex);
    process->ended = true;
    if (auto ended = run::Wait(process->pid); !ended) {
      spdlog::info("wait redirector error: {}", ended.error());
    }
  }).detach();
  return {};
}

errors::Status Netfilter::Stop() {
  // Nothing started counts as success, while a child that has already exited is an error below.
  if (!cmd_) return {};
  std::lock_guard lock(cmd_->mutex);
  if (cmd_->ended) return errors::Fail("process already finished");
  if (::kill(cmd_->pid, SIGKILL) != 0) {
    return std::unexpected(errors::FromErrno("kill", "", errno));
  }
  return {};
}

errors::Result<std::shared_ptr<Netfilter>> BuildNetfilter(Registry&) {
  return std::make_shared<Netfilter>(os::GetSidecarPath("SocksRedirector"));
}

}  // namespace varnix::netfilter
