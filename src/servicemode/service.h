// The app's client of the daemon: the core and DNS blocking through the daemon's socket, and
// installing or removing the daemon with administrator rights.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/platform.h"
#include "core/registry.h"
#include "daemonapi/clash_data.h"
#include "errors/errors.h"

namespace varnix::http {
class Client;
}

namespace varnix::servicemode {

using daemonapi::ClashData;

class Service {
 public:
  virtual ~Service() = default;
  virtual errors::Result<std::uint64_t> Version() = 0;
  virtual errors::Result<bool> Running() = 0;
  virtual errors::Result<ClashData> Data() = 0;
  virtual errors::Status Start(const ClashData& data) = 0;
  virtual errors::Status Stop() = 0;
  virtual errors::Status EnableDnsBlock() = 0;
  virtual errors::Status DisableDnsBlock() = 0;
  virtual errors::Status Install() = 0;
  virtual errors::Status Uninstall() = 0;
};

// Talks to the daemon on `socket_path`; installs by running `daemon_path` with administrator
// rights.
std::shared_ptr<Service> NewServiceClient(std::string socket_path, std::string daemon_path);

// Provider: the daemon at its fixed socket, installed from the bundle's "orvald".
errors::Result<std::shared_ptr<Service>> NewWindowsService(Registry& registry);
void BuildServiceModeRoute(Registry& registry);

// Whether the daemon is installed and known to the service manager: macOS looks for the launchd
// job file and the job in `launchctl dumpstate`; Linux for the systemd unit file and the unit.
bool Exist(Platform platform = kHostPlatform, const std::string& root = "/");

}  // namespace varnix::servicemode
