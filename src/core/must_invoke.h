// Asking the registry for a service the process cannot run without.
#pragma once

#include <memory>

#include "core/registry.h"
#include "errors/errors.h"

namespace varnix {

// Reports a service that cannot be built, logs it at fatal level and ends the process (status 1).
[[noreturn]] void FailToBuild(const errors::Error& err);

template <class T>
std::shared_ptr<T> MustInvoke(Registry& registry) {
  auto built = registry.Invoke<T>();
  if (!built) FailToBuild(built.error());
  return *built;
}

}  // namespace varnix
