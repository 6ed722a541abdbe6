// orvald: the privileged daemon. With no argument or "run" it serves the app on its Unix socket;
// "install" and "remove" (in any letter case) install or remove it as a system service;
// "install-update PACKAGE SIGNATURE" installs an update of the app that carries the publisher's
// signature (update_install.h); any other argument only sets up logging and crash reporting and
// exits.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "core/must_invoke.h"
#include "crash/safe.h"
#include "daemon/installer.h"
#include "daemon/server.h"
#include "daemon/update_install.h"
#include "logging/logging.h"
#include "os/paths.h"
#include "os/signals.h"
#include "settings/settings.h"

namespace {

using namespace varnix;

std::string Lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Crash reporting and the log file, before every mode.
logging::CloseFunc serviceInit() {
  crash::InitSentry("service");
  if (auto dir = os::GetDataPath(); !dir) crash::CaptureError(dir.error());
  auto close = logging::InitLogOutput("service.log");
  if (close) return *close;
  crash::CaptureError(close.error());
  return {};
}

int run() {
  Registry registry;
  registry.Provide<dnsblock::DnsBlock>(&dnsblock::NewBlockerService);
  registry.Provide<daemon::Server>(&daemon::BuildServiceServer);
  auto server = MustInvoke<daemon::Server>(registry);
  // A stop request from the service manager ends the core, then serving.
  std::thread([server] {
    os::WaitForTerminationSignal();
    server->Stop();
  }).detach();
  if (auto served = server->Run(); !served) {
    spdlog::critical("{}", served.error());
    crash::Flush(std::chrono::seconds(15));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  os::CatchTerminationSignals();
  logging::InitConsoleLogging();
  auto mode = argc > 1 ? Lowercase(argv[1]) : std::string();
  auto close_log = serviceInit();
  if (mode.empty() || mode == "run") return run();
  int status = 0;
  daemon::Installer installer;
  if (mode == "install") {
    if (auto installed = installer.Install(os::GetExePath()); !installed) {
      spdlog::critical("install: {}", installed.error());
      status = 1;
    }
  } else if (mode == "install-update") {
    auto installed =
        argc == 4 ? daemon::InstallUpdate(argv[2], argv[3],
                                          {.public_key = settings::Current().update_public_key})
                  : errors::Fail("usage: orvald install-update PACKAGE SIGNATURE");
    if (!installed) {
      spdlog::critical("install update: {}", installed.error());
      std::fprintf(stderr, "%s\n", installed.error().Text().c_str());
      status = 1;
    }
  } else if (mode == "remove") {
    installer.Uninstall();
    // A daemon that ended while blocking left its saved settings: they go back now, as its next
    // start would have put them back, for there will be none.
    (void)dnsblock::NewBlocker(kHostPlatform, dnsblock::DefaultPaths(kHostPlatform));
  }
  crash::Flush(std::chrono::seconds(15));
  if (close_log) close_log();
  return status;
}
