// The "/api/clash" routes on a backend of their own, over a given manager and daemon client, as
// the app registers them.
#pragma once

#include <memory>

#include "api/backend.h"
#include "clash/manager.h"
#include "core/registry.h"
#include "servicemode/service.h"

namespace varnix::clash {

inline std::shared_ptr<api::Backend> ClashBackend(std::shared_ptr<Manager> manager,
                                                  std::shared_ptr<servicemode::Service> service) {
  Registry registry;
  registry.Provide<Manager>(
      [manager](Registry&) -> errors::Result<std::shared_ptr<Manager>> { return manager; });
  registry.Provide<servicemode::Service>(
      [service](Registry&) -> errors::Result<std::shared_ptr<servicemode::Service>> {
        return service;
      });
  registry.Provide<api::Backend>(&api::BuildBackend);
  BuildClashRoute(registry);
  return *registry.Invoke<api::Backend>();
}

}  // namespace varnix::clash
