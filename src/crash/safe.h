// Crash reporting: the reporting client with the product's release, tags and system contexts;
// hubs and scopes (user, breadcrumbs, request); guarded background tasks; the crash-output
// monitor. Reporting is off while no DSN is configured: every report is then dropped.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "crash/sentry.h"
#include "errors/errors.h"

namespace varnix::crash {

struct Breadcrumb {
  std::string category;
  std::string level;  // "fatal", "error", "warning", "info", "debug"
  std::string message;
  std::chrono::system_clock::time_point timestamp;
  nlohmann::json data = nlohmann::json::object();
};

inline constexpr size_t kMaxBreadcrumbs = 30;

// What a scope adds to the events captured under it.
struct Scope {
  std::string user_email;
  // Each breadcrumb is shared by the scopes it was cloned into: a request's scope costs no copy.
  std::deque<std::shared_ptr<const Breadcrumb>> breadcrumbs;
  nlohmann::json request;  // null when the scope belongs to no request
};

// Turns captured events into complete ones (release, tags, contexts, scope) and sends them.
class Client {
 public:
  Client(crash::Dsn dsn, std::string component, std::unique_ptr<crash::Transport> transport);
  // Sends the event with the scope applied; returns the event's id.
  errors::Result<std::string> Capture(crash::Event event, const Scope& scope);
  bool Flush(std::chrono::milliseconds timeout) { return transport_->Flush(timeout); }
  const std::string& component() const { return component_; }

 private:
  crash::Dsn dsn_;
  std::string component_;
  std::unique_ptr<crash::Transport> transport_;
};

// A client and a scope. The process has one current hub; each local API request works on a clone.
class Hub {
 public:
  explicit Hub(std::shared_ptr<Client> client = nullptr) : client_(std::move(client)) {}
  std::shared_ptr<Hub> Clone() const;
  void BindClient(std::shared_ptr<Client> client);
  std::shared_ptr<Client> client() const;

  void AddBreadcrumb(Breadcrumb breadcrumb);
  void SetUserEmail(std::string email);
  void SetRequest(nlohmann::json request);
  Scope CurrentScope() const;

  // Each returns the id of the event sent, or empty when reporting is off.
  std::string CaptureEvent(crash::Event event);
  std::string CaptureMessage(std::string_view message);
  std::string CaptureError(const errors::Error& err);
  std::string CapturePanic(std::string_view what, const errors::Stack& stack);
  bool Flush(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Client> client_;
  Scope scope_;
};

Hub& CurrentHub();

// Starts reporting for a component ("main", "service"); a bad DSN logs "sentry.Init: ..." and
// leaves reporting off.
void InitSentry(std::string_view component);
// A second client whose sends complete before they return (30 s at most each); built once, with
// the component of the first call. Null when reporting is off.
std::shared_ptr<Client> GetSyncSentry(std::string_view component);
// Sets the event's "os" and "device" contexts; never drops an event.
void AddContextInfo(crash::Event& event);
// Runs `task` on a background thread; an exception escaping it is reported and ends only the task.
void StartGuarded(std::function<void()> task);

// Puts the process under the crash-output monitor, the program "varnix-monitor" beside it (see
// panic_monitor.cpp), and installs the handlers that write crash text on standard error. The
// monitor is started, not waited for: the process goes on at once. Without the monitor program
// the process logs one warning and runs unmonitored.
void InitPanicHandler();
// Ends the process with `status`, telling the monitor first that the process ended by itself and
// how: crash text followed by a successful end was no crash.
[[noreturn]] void ExitProcess(int status);
// Leaves a note (one line, ending in a line feed) for the crash monitor; nothing without one.
void NoteToMonitor(std::string_view line);
// Sends the monitor's crash event with the crash text attached as "output.log", then flushes.
void panicHandler(const std::string& output);

// Shorthands for the current hub.
bool Flush(std::chrono::milliseconds timeout);
void AddBreadcrumb(Breadcrumb breadcrumb);
std::vector<Breadcrumb> CurrentBreadcrumbs();
void SetUserEmail(std::string email);
std::string CurrentUserEmail();
void CaptureError(const errors::Error& err);
void CapturePanic(std::string_view what, const errors::Stack& stack);

}  // namespace varnix::crash
