// A program that starts crash reporting like varnix and then misbehaves as its argument asks. It
// runs from a bundle layout of its own, with the crash monitor beside it (or not).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "crash/monitor_channel.h"
#include "crash/safe.h"
#include "logging/logging.h"
#include "os/process.h"
#include "os/signals.h"

using namespace varnix;

// Writes to an address no page is mapped at; computed at run time so the compiler keeps the write.
__attribute__((noinline)) void CrashInTheMiddleOfWork() {
  auto address = static_cast<std::uintptr_t>(std::getenv("VARNIX_NO_SUCH_VARIABLE") ? 16 : 8);
  *reinterpret_cast<volatile int*>(address) = 1;
}

// The crash monitor this process started, found among its children; -1 when there is none.
pid_t OwnMonitor() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line) || line.find("(varnix-monitor) ") == std::string::npos) continue;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    if (fields >> state >> parent && parent == ::getpid()) {
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
  }
  return -1;
}

// Misbehaves as `mode` asks; returns the exit status when it lives to the end.
int Run(const std::string& mode) {
  std::cerr << "fixture " << mode << " started" << std::endl;
  std::cout << "output of " << mode << std::endl;
  crash::SetUserEmail("ann@example.com");
  if (mode == "segv") CrashInTheMiddleOfWork();
  if (mode == "abort") std::abort();
  if (mode == "throw") throw std::runtime_error("boom in main");
  if (mode == "exit3") return 3;
  if (mode == "restart-then-segv") {
    // Ends at once; the instance it starts crashes once this one and its monitor are long gone.
    os::SetRestartArguments({"segv-later"});
    os::Restart();
    return 0;
  }
  if (mode == "segv-later") {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::cerr << "fixture segv-later still running" << std::endl;
    CrashInTheMiddleOfWork();
  }
  if (mode == "outlive-monitor") {
    pid_t monitor = OwnMonitor();
    if (monitor < 0 || ::kill(monitor, SIGKILL) != 0 || ::waitpid(monitor, nullptr, 0) != monitor)
      return 7;
    // The first write finds the pipe broken and is lost; standard error then goes where it went.
    for (const char* line : {"fixture lost line\n", "fixture still logging\n"}) {
      [[maybe_unused]] auto written = ::write(STDERR_FILENO, line, std::strlen(line));
    }
    return 0;
  }
  // The system proxy switched on (and maybe off again), then the process killed or ended.
  if (mode.starts_with("proxy-on")) {
    crash::NoteToMonitor(crash::kProxyOnNote);
    if (mode.find("-off") != std::string::npos) crash::NoteToMonitor(crash::kProxyOffNote);
    if (mode.ends_with("-killed")) ::kill(::getpid(), SIGKILL);
    return 0;
  }
  if (mode == "header-but-fine") {
    std::cerr << "panic: only a message that looks like a crash" << std::endl;
    return 0;
  }
  if (mode == "header-then-work") {
    std::cerr << "panic: only a message that looks like a crash" << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::cerr << "fixture still working" << std::endl;
    return 5;
  }
  if (mode == "error") {
    crash::AddBreadcrumb({.category = "log",
                          .level = "info",
                          .message = "first step",
                          .timestamp = std::chrono::system_clock::now()});
    crash::AddBreadcrumb({.category = "log",
                          .level = "warning",
                          .message = "second step",
                          .timestamp = std::chrono::system_clock::now()});
    crash::CaptureError(errors::Trace(errors::Error("disk full")));
  }
  if (mode == "guarded") {
    crash::StartGuarded([] { throw std::runtime_error("task failed"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    crash::CurrentHub().CaptureMessage("still running");
  }
  if (mode == "sync") {
    auto first = crash::GetSyncSentry("first");
    auto second = crash::GetSyncSentry("second");
    if (first != second || !first) return 4;
    auto sent = first->Capture({.payload = {{"message", {{"formatted", "sync report"}}}}},
                               crash::CurrentHub().CurrentScope());
    if (!sent) return 5;
  }
  return crash::Flush(std::chrono::seconds(10)) ? 0 : 6;
}

int main(int argc, char** argv) {
  os::CatchTerminationSignals();
  logging::InitConsoleLogging();
  crash::InitSentry("main");
  crash::InitPanicHandler();
  crash::ExitProcess(Run(argc > 1 ? argv[1] : ""));
}
