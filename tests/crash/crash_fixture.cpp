// A program that starts crash reporting like varnix and then misbehaves as its argument asks.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "crash/safe.h"
#include "os/signals.h"

using namespace varnix;

// Writes to an address no page is mapped at; computed at run time so the compiler keeps the write.
__attribute__((noinline)) void CrashInTheMiddleOfWork() {
  auto address = static_cast<std::uintptr_t>(std::getenv("VARNIX_NO_SUCH_VARIABLE") ? 16 : 8);
  *reinterpret_cast<volatile int*>(address) = 1;
}

int main(int argc, char** argv) {
  os::CatchTerminationSignals();
  crash::InitSentry("main");
  crash::InitPanicHandler();
  std::string mode = argc > 1 ? argv[1] : "";
  std::cerr << "fixture " << mode << " started" << std::endl;
  std::cout << "output of " << mode << std::endl;
  crash::SetUserEmail("ann@example.com");
  if (mode == "segv") CrashInTheMiddleOfWork();
  if (mode == "abort") std::abort();
  if (mode == "throw") throw std::runtime_error("boom in main");
  if (mode == "exit3") return 3;
  if (mode == "env") {
    // What a program this one starts inherits: the monitor's marker would stop it being monitored.
    std::cout << "marker " << (std::getenv("VARNIX_CRASH_MONITOR_CHILD") ? "set" : "unset")
              << std::endl;
    return 0;
  }
  if (mode == "header-but-fine") {
    std::cerr << "panic: only a message that looks like a crash" << std::endl;
    return 0;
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
