// orvald: the privileged daemon. With no argument or "run" it serves the app on its Unix socket;
// "install" and "remove" (in any letter case) install or remove it as a system service; any other
// argument only sets up logging and crash reporting and exits.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>
#include <thread>

#include "core/logging.h"
#include "core/must_invoke.h"
#include "core/paths.h"
#include "core/safe.h"
#include "core/signals.h"
#include "daemon/installer.h"
#include "daemon/server.h"

namespace {

using namespace varnix;

std::string Lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Crash reporting and the log file, before every mode.
helper::CloseFunc serviceInit() {
  safe::InitSentry("service");
  if (auto dir = helper::GetDataPath(); !dir) safe::CaptureError(dir.error());
  auto close = helper::InitLogOutput("service.log");
  if (close) return *close;
  safe::CaptureError(close.error());
  return {};
}

int run() {
  Registry registry;
  registry.Provide<dnsblock::DnsBlock>(&dnsblock::NewBlockerService);
  registry.Provide<service::Server>(&service::BuildServiceServer);
  auto server = MustInvoke<service::Server>(registry);
  // A stop request from the service manager ends the core, then serving.
  std::thread([server] {
    helper::WaitForTerminationSignal();
    server->Stop();
  }).detach();
  if (auto served = server->Run(); !served) {
    spdlog::critical("{}", served.error());
    safe::Flush(std::chrono::seconds(15));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  helper::CatchTerminationSignals();
  helper::InitConsoleLogging();
  auto mode = argc > 1 ? Lowercase(argv[1]) : std::string();
  auto close_log = serviceInit();
  if (mode.empty() || mode == "run") return run();
  int status = 0;
  service::Installer installer;
  if (mode == "install") {
    if (auto installed = installer.Install(helper::GetExePath()); !installed) {
      spdlog::critical("install: {}", installed.error());
      status = 1;
    }
  } else if (mode == "remove") {
    installer.Uninstall();
  }
  safe::Flush(std::chrono::seconds(15));
  if (close_log) close_log();
  return status;
}
