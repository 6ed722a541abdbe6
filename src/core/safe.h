// Crash reporting: the process's current hub (scope with user and breadcrumbs) and the capture
// calls every flow ends in. Reporting is switched off while no DSN is configured.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace varnix::safe {

struct Breadcrumb {
  std::string category;
  std::string level;  // "fatal", "error", "warning", "info", "debug"
  std::string message;
  std::chrono::system_clock::time_point timestamp;
  nlohmann::json data = nlohmann::json::object();
};

inline constexpr size_t kMaxBreadcrumbs = 100;

// Starts crash reporting for a component ("main", "service", ...).
errors::Status InitSentry(std::string_view component);
// Runs the process under a monitor of its crash output: the started process becomes the monitor,
// runs the same program as a child, and exits with the child's status; only the child returns.
void InitPanicHandler();
// Waits up to `timeout` for queued reports; false when some are still pending.
bool Flush(std::chrono::milliseconds timeout);

// Adds to the current hub's scope; the oldest breadcrumbs give way beyond kMaxBreadcrumbs.
void AddBreadcrumb(Breadcrumb breadcrumb);
std::vector<Breadcrumb> CurrentBreadcrumbs();
// The user of the current scope: an e-mail only; empty clears it.
void SetUserEmail(std::string email);
std::string CurrentUserEmail();

// Sends an error (with its stack when it carries one).
void CaptureError(const errors::Error& err);
// Sends a panic: an exception or failure that escaped a boundary.
void CapturePanic(std::string_view what, const errors::Stack& stack);

}  // namespace varnix::safe
