/*
 * Brings the application up and takes it down again. StartApp sets up crash reporting and the log,
 * builds the registry, registers and runs the route handlers, and then does the steps that need
 * services from the registry. StopApp stops the core first and closes the log and flushes the
 * crash reports after it. runApp runs the window service between the two, while runDaemon needs
 * only the log and a child process.
 */
#include "app/startup.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "api/backend.h"
#include "autorun/autorun.h"
#include "clash/manager.h"
#include "cors/routes.h"
#include "crash/safe.h"
#include "credential/credential.h"
#include "database/database.h"
#include "dns/routes.h"
#include "events/events.h"
#include "netfilter/netfilter.h"
#include "network/network.h"
#include "os/paths.h"
#include "os/process.h"
#include "platform/routes.h"
#include "report/report.h"
#include "run/run.h"
#include "servicemode/service.h"
#include "settings/settings.h"
#include "sysproxy/sysproxy.h"
#include "upgrade/upgrade.h"
#include "window/app_service.h"
#include "window/assets.h"

namespace varnix::app {
namespace {

using std::chrono::seconds;

// The log file of this process, or empty when it could not be opened (the error is reported).
logging::CloseFunc RedirectLog(const std::string& name, bool report_failure) {
  auto close = logging::InitLogOutput(name);
  if (close) return *close;
  if (report_failure) crash::CaptureError(close.error());
  spdlog::error("{}", close.error());
  return {};
}

}  // namespace

std::shared_ptr<Registry> BuildRegistry() {
  auto registry = std::make_shared<Registry>();
  registry->SetValue(window::kAssetsName, window::EmbeddedAssets());
  registry->Provide<window::AppService>(&window::NewApp);
  registry->Provide<database::Database>(&database::BuildSqliteDatabase);
  registry->Provide<database::AppData>(&database::BuildAppData);
  registry->Provide<servicemode::Service>(&servicemode::NewWindowsService);
  registry->Provide<api::Backend>(&api::BuildBackend);
  registry->Provide<events::EventBus>(&events::NewEventBus);
  registry->Provide<upgrade::UpdaterBridge>(&upgrade::NewUpdaterBridge);
  registry->Provide<clash::Manager>(&clash::NewManager);
  registry->Provide<autorun::Service>(&autorun::NewAutorunService);
  registry->Provide<netfilter::Netfilter>(&netfilter::BuildNetfilter);  // nothing asks for it
  registry->Provide<sysproxy::SystemProxy>(&sysproxy::BuildSystemProxy);
  registry->Provide<credential::CredentialStore>(&credential::BuildCredentialStore);
  return registry;
}

void RegisterRoutes() {
  // Each subsystem's registration is appended here once, in the order of the route table.
  static std::once_flag once;
  // The handler list is not tied to a registry, so a second StartApp in the same process must not
  // append to it again.
  std::call_once(once, [] {
    api::RegisterHandler(&database::BuildDatabaseRoute);
    api::RegisterHandler(&autorun::BuildAutorunRoute);
    api::RegisterHandler(&dns::BuildDNSRoute);
    api::RegisterHandler(&cors::BuildCorsRoute);
    api::RegisterHandler(&platform::BuildPlatformRoute);
    api::RegisterHandler(&servicemode::BuildServiceModeRoute);
    api::RegisterHandler(&clash::BuildClashRoute);
    api::RegisterHandler(&network::BuildNetworkRoute);
    api::RegisterHandler(&sysproxy::BuildSysProxyRoute);
    api::RegisterHandler(&credential::BuildCredentialRoute);
    api::RegisterHandler(&report::reportHandler);
    api::RegisterHandler(&upgrade::BuildUpgradeRoute);
  });
}

void LoadSentryFromCache(Registry& registry) {
  auto email = MustInvoke<database::Database>(registry)->Read(database::kCachedUserKey);
  if (!email.empty()) crash::SetUserEmail(email);
}

// Returns nothing on failure, so start-up goes on even when the core is not running. The waits
// hold up the caller, and StartApp runs this before runApp fetches the window service.
void ensureClashRun(Registry& registry) {
  auto manager = MustInvoke<clash::Manager>(registry);
  (void)manager->Stop();  // a core left by an earlier run of the app
  // Running is asked only when Exist says no; when both say no, the 60-second wait below is
  // skipped.
  if (!servicemode::Exist() && !MustInvoke<servicemode::Service>(registry)->Running()) return;
  (void)manager->WaitServiceUp(seconds(60));
  // The result of the wait is dropped because this call decides: without a version, Start is not
  // tried.
  if (!manager->Version()) return;
  if (auto started = manager->Start(); !started) {
    spdlog::error("ensure clash run error: {}", started.error());
    crash::CaptureError(started.error());
    return;
  }
  (void)manager->WaitClashUp(seconds(15));
}

void ensureClashExit(Registry& registry) {
  // The desktop's proxy points at the core: it is switched off first, or every other program
  // loses the network when the core stops.
  auto proxy = MustInvoke<sysproxy::SystemProxy>(registry);
  if (proxy->SwitchedOn()) {
    // A failure here is only logged, and the core is stopped all the same.
    if (auto off = proxy->TurnOff(); !off)
      spdlog::error("switch the system proxy off: {}", off.error());
  }
  (void)MustInvoke<clash::Manager>(registry)->Stop();
}

void ensureAutorun(Registry& registry) {
  if (!MustInvoke<database::AppData>(registry)->GetAutorun()) return;
  (void)MustInvoke<autorun::Service>(registry)->Register();  // the switch stays as the user set it
}

Running StartApp(const StartupOptions& options) {
  crash::InitSentry(options.component);
  crash::InitPanicHandler();
  Running running;
  // Comes after InitSentry because RedirectLog may have a failure to report.
  running.close_log = RedirectLog(options.log_file, true);
  spdlog::info("AppVersion: {}", settings::Current().build_number);
  running.registry = BuildRegistry();
  RegisterRoutes();
  // RegisterRoutes must have filled the handler list before it is run.
  api::RunHandlers(*running.registry);
  LoadSentryFromCache(*running.registry);
  ensureClashRun(*running.registry);
  ensureAutorun(*running.registry);
  return running;
}

void StopApp(Running& running) {
  ensureClashExit(*running.registry);
  // Closed only after ensureClashExit, which may still log an error.
  if (running.close_log) running.close_log();
  crash::Flush(seconds(10));
  // The restart comes last, when the core has been told to stop, the log is closed and the crash
  // reports are flushed.
  if (os::RestartRequested()) os::Restart();  // an installed update: its version starts now
}

int runApp() {
  auto running = StartApp({});
  auto app = MustInvoke<window::AppService>(*running.registry);
  if (auto status = app->Run(); !status) {
    crash::CaptureError(status.error());
    // The process ends soon after this return, so the report just captured is flushed first.
    crash::Flush(seconds(3));
    spdlog::critical("{}", status.error());
    return 1;
  }
  StopApp(running);
  return 0;
}

int runDaemon() {
  auto close_log = RedirectLog("main_daemon.log", false);
  run::Command daemon{.path = os::GetSidecarPath("orvald"), .args = {"run"}};
  if (auto status = run::RunWithOutputs(daemon, logging::ChildStdoutFd(), logging::ChildStderrFd());
      !status) {
    spdlog::error("start service error: {}", status.error());
  }
  // The log stays open until RunWithOutputs has returned, since its failure is logged too.
  if (close_log) close_log();
  return 0;
}

}  // namespace varnix::app
