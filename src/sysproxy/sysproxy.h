// The system proxy switch: points the desktop's proxy settings at the core's local mixed port, and
// the "/api/sysproxy/" routes. One implementation per system: sysproxy_darwin.cpp (networksetup,
// route and scutil on the primary network service) and sysproxy_linux.cpp (the desktop's own
// settings: GNOME's through gsettings, KDE Plasma's in kioslaverc; see sysproxy_linux.h).
#pragma once

#include <atomic>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform.h"
#include "core/registry.h"
#include "errors/errors.h"
#include "run/run.h"

namespace varnix::sysproxy {

struct SystemProxyStatus {
  bool State = false;  // true when any kind of system proxy is on
};
void to_json(nlohmann::json& j, const SystemProxyStatus& status);

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // `address` is host ":" port; a host holding colons is written in square brackets. Switching
  // on is noted, here and to the crash monitor, until it is switched off: a process that ends
  // without switching it off would leave the desktop without a working network.
  errors::Status TurnOn(const std::string& address);
  errors::Status TurnOff();
  virtual errors::Result<SystemProxyStatus> Status() = 0;
  // Whether this process switched the proxy on and has not switched it off since.
  bool SwitchedOn() const { return switched_on_; }

 protected:
  virtual errors::Status Enable(const std::string& address) = 0;
  virtual errors::Status Disable() = 0;

 private:
  std::atomic<bool> switched_on_{false};
};

// Addresses that never go through the proxy, in the order they are written: private networks,
// this machine, the local domain and the code-signing time-stamp host of the build settings.
std::vector<std::string> BypassList();

struct HostPort {
  std::string host;
  std::string port;
};
// Splits at the last colon; a host with colons must be in brackets ("[::1]:7890").
errors::Result<HostPort> SplitHostPort(std::string_view address);

// A tool that failed: its output followed directly by the failure ("...exit status 1").
errors::Error ToolFailure(const run::Output& out);

// Runs `sh -c line`; the output (both streams) trimmed, or ToolFailure.
errors::Result<std::string> RunBashCmd(const std::string& line);

std::shared_ptr<SystemProxy> NewDarwinSystemProxy();
std::shared_ptr<SystemProxy> NewLinuxSystemProxy();
std::shared_ptr<SystemProxy> NewSystemProxy(Platform platform);

// Provider (the host's switch) and the route registration.
errors::Result<std::shared_ptr<SystemProxy>> BuildSystemProxy(Registry& registry);
void BuildSysProxyRoute(Registry& registry);

}  // namespace varnix::sysproxy
