// The start-up and shutdown sequence of varnix, shared with the dev host (which runs everything
// but the window).
#pragma once

#include <memory>
#include <string>

#include "core/must_invoke.h"
#include "core/registry.h"
#include "errors/errors.h"
#include "logging/logging.h"

namespace varnix::app {

struct StartupOptions {
  std::string component = "main";  // the crash-report component
  std::string log_file = "main.log";
};

// What start-up brought up and shutdown takes down.
struct Running {
  std::shared_ptr<Registry> registry;
  logging::CloseFunc close_log;  // empty when the log file could not be opened
};

// Crash reporting, the crash-output monitor, the log file, the registry and its routes, and the
// start-up steps (cached crash-report user, the core, the login item).
Running StartApp(const StartupOptions& options);
// Stops the core through the daemon, closes the log file and flushes crash reports.
void StopApp(Running& running);

// Application mode; the returned value is the exit status.
int runApp();
// Daemon-runner mode: runs `orvald run` from the bundle with this process's outputs.
int runDaemon();

// The registry with the named assets value and every provider, in their fixed order.
std::shared_ptr<Registry> BuildRegistry();
// Appends every subsystem's route registration to the list, in the fixed order.
void RegisterRoutes();

void LoadSentryFromCache(Registry& registry);
void ensureClashRun(Registry& registry);
void ensureClashExit(Registry& registry);
void ensureAutorun(Registry& registry);

}  // namespace varnix::app
