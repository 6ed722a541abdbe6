// `Backend`: the one router of the local API, its middleware, the version route and the
// route-registration list through which each subsystem adds its routes.
#pragma once

#include <functional>
#include <memory>

#include "api/router.h"
#include "core/registry.h"

namespace varnix::api {

struct Backend {
  Router router;
};

// Creates the router with the recover and crash-report middleware and GET "/api/version".
errors::Result<std::shared_ptr<Backend>> BuildBackend(Registry& registry);

// Turns an exception escaping further in into a 500, logging "[PANIC RECOVER] ...";
// AbortHandler passes through unchanged.
Middleware RecoverMiddleware();
// Gives each request its own crash-report scope (a hub kept under "sentry"); a handler's exception
// is reported with the request and swallowed, so the request ends with whatever the handler had
// written, or, with kAbortConnection, the connection ends without an answer.
enum class AfterPanic { kEndRequest, kAbortConnection };
Middleware CrashReportMiddleware(AfterPanic after = AfterPanic::kEndRequest);
// After the handler, an answer of 400 or above adds a breadcrumb and prints
// "REQUEST ERROR: uri: <uri>, status: <status>" (the daemon installs it).
Middleware RequestErrorLogger();

// The route-registration list: each function adds one subsystem's routes.
using RouteRegistration = std::function<void(Registry&)>;
void RegisterHandler(RouteRegistration registration);
// Calls every registration function, in list order, with the registry.
void RunHandlers(Registry& registry);

}  // namespace varnix::api
