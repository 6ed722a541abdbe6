/*
 * Wraps request handlers in middleware that turns exceptions into error statuses, crash reports or
 * aborted connections, and assembles the backend's router. Each middleware calls `next` and acts
 * on how it ended, by status or by exception. Separately, `RegisterHandler` collects registrations
 * in one process-wide list, which `RunHandlers` applies to a registry in the order they were
 * added.
 */
#include "api/backend.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <vector>

#include "api/routes.h"
#include "crash/safe.h"

namespace varnix::api {
namespace {

constexpr size_t kPanicStackBytes = 4096;

// What a caught exception says about itself.
template <class Run>
std::optional<std::string> CatchPanic(Run&& run) {
  try {
    run();
    return std::nullopt;
  } catch (const AbortHandler&) {
    // Not a panic but the signal to drop the connection, thrown by `CrashReportMiddleware` among
    // others; caught here, it would become an ordinary error.
    throw;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown panic");
  }
}

// The request as a crash report shows it; credentials and cookies stay out.
nlohmann::json RequestJson(const Request& request) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : request.headers) {
    std::string lower(name.size(), '\0');
    std::transform(name.begin(), name.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower == "authorization" || lower == "cookie" || lower == "x-sentry-auth") continue;
    headers[name] = value;
  }
  return {{"method", request.method}, {"url", std::string(request.Path())}, {"headers", headers}};
}

// A static inside a function is built on first use, so registering during static initialization
// works in whatever order the files are initialized.
std::vector<RouteRegistration>& Registrations() {
  static std::vector<RouteRegistration> list;
  return list;
}

}  // namespace

Middleware RecoverMiddleware() {
  return [](Context& ctx, const Next& next) -> errors::Status {
    errors::Status status;
    auto panic = CatchPanic([&] { status = next(ctx); });
    if (!panic) return status;
    auto stack = errors::FormatStack(errors::Stack::Capture()).substr(0, kPanicStackBytes);
    spdlog::error("[PANIC RECOVER] {} {}\n", *panic, stack);
    return errors::Fail(*panic);
  };
}

Middleware CrashReportMiddleware(AfterPanic after) {
  return [after](Context& ctx, const Next& next) -> errors::Status {
    // The request is attached to a clone, not to the current hub, and handlers can reach that
    // clone through the context.
    auto hub = crash::CurrentHub().Clone();
    hub->SetRequest(RequestJson(ctx.request()));
    ctx.Set("sentry", hub);
    errors::Status status;
    auto panic = CatchPanic([&] { status = next(ctx); });
    if (!panic) return status;
    hub->CapturePanic(*panic, errors::Stack::Capture());
    // Without the abort the panic ends here: the middleware outside gets a success status.
    if (after == AfterPanic::kAbortConnection) throw AbortHandler{};
    return {};
  };
}

Middleware RequestErrorLogger() {
  return [](Context& ctx, const Next& next) -> errors::Status {
    // The error is handled first because that may set the response status read below. It is then
    // settled, so success is returned.
    if (auto status = next(ctx); !status) ctx.router().HandleError(ctx, status.error());
    int code = ctx.response().status;
    if (code >= 400) {
      const auto& uri = ctx.request().target;
      crash::AddBreadcrumb({.category = "log",
                            .level = "error",
                            .message = fmt::format("request error: uri({}) status({})", uri, code),
                            .timestamp = std::chrono::system_clock::now()});
      std::cout << fmt::format("REQUEST ERROR: uri: {}, status: {}\n", uri, code) << std::flush;
    }
    return {};
  };
}

errors::Result<std::shared_ptr<Backend>> BuildBackend(Registry&) {
  auto backend = std::make_shared<Backend>();
  backend->router.Use(RecoverMiddleware());
  backend->router.Use(CrashReportMiddleware());
  AddVersionRoute(backend->router);
  return backend;
}

void RegisterHandler(RouteRegistration registration) {
  Registrations().push_back(std::move(registration));
}

void RunHandlers(Registry& registry) {
  for (const auto& registration : Registrations()) registration(registry);
}

}  // namespace varnix::api
