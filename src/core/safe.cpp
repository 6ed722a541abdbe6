#include "core/safe.h"

#include <deque>
#include <mutex>

namespace varnix::safe {
namespace {

struct Scope {
  std::mutex mutex;
  std::deque<Breadcrumb> breadcrumbs;
  std::string user_email;
};

Scope& CurrentScope() {
  static Scope scope;
  return scope;
}

}  // namespace

errors::Status InitSentry(std::string_view) {
  return {};
}

void InitPanicHandler() {}

bool Flush(std::chrono::milliseconds) {
  return true;
}

void AddBreadcrumb(Breadcrumb breadcrumb) {
  auto& scope = CurrentScope();
  std::lock_guard lock(scope.mutex);
  scope.breadcrumbs.push_back(std::move(breadcrumb));
  while (scope.breadcrumbs.size() > kMaxBreadcrumbs) scope.breadcrumbs.pop_front();
}

std::vector<Breadcrumb> CurrentBreadcrumbs() {
  auto& scope = CurrentScope();
  std::lock_guard lock(scope.mutex);
  return {scope.breadcrumbs.begin(), scope.breadcrumbs.end()};
}

void SetUserEmail(std::string email) {
  auto& scope = CurrentScope();
  std::lock_guard lock(scope.mutex);
  scope.user_email = std::move(email);
}

std::string CurrentUserEmail() {
  auto& scope = CurrentScope();
  std::lock_guard lock(scope.mutex);
  return scope.user_email;
}

void CaptureError(const errors::Error&) {}

void CapturePanic(std::string_view, const errors::Stack&) {}

}  // namespace varnix::safe
