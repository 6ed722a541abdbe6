// The login item: lets varnix start when the user logs in, and the "/api/autorun" routes with the
// "app.autorun" and "app.auto-connect" switches. One implementation per system:
// autorun_darwin.cpp (the login-item service of macOS 13 and later, else a LaunchAgents property
// list) and autorun_linux.cpp (an XDG autostart entry).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/platform.h"
#include "core/registry.h"
#include "errors/errors.h"

namespace varnix::autorun {

class Service {
 public:
  virtual ~Service() = default;
  virtual errors::Status Register() = 0;
  virtual errors::Status Unregister() = 0;
};

// The platform's own login-item service (macOS 13 and later), as the native bridge offers it.
class LoginItemService {
 public:
  virtual ~LoginItemService() = default;
  // Whether the running system has the service.
  virtual bool Supported() = 0;
  // Registers (true) or unregisters (false) the application; whether the system agreed.
  virtual bool SetEnabled(bool enabled) = 0;
};
// The stand-in where the native bridge is absent (every build but the macOS application's):
// never supported, so the LaunchAgents file is used.
std::shared_ptr<LoginItemService> NoLoginItemService();

inline constexpr const char* kClientLabel = "com.nuvrelnetwork.client";

// The agent file's exact text for the executable at `exe` (XML-escaped).
std::string LaunchAgentText(std::string_view exe);
// The autostart entry's exact text for the executable at `exe` (quoted for the Exec key).
std::string AutostartEntryText(std::string_view exe);

// Makes `file` hold exactly `text`, writing only when its content differs. The folder is created
// first when missing (a failure there shows in the open that follows).
errors::Status WriteIfDifferent(const std::filesystem::path& file, std::string_view text);
// Removes the file; a missing file is no error.
errors::Status RemoveFile(const std::filesystem::path& file);

// `launch_agents`: ~/Library/LaunchAgents. `autostart`: $XDG_CONFIG_HOME/autostart.
std::shared_ptr<Service> NewDarwinAutorun(std::filesystem::path launch_agents, std::string exe,
                                          std::shared_ptr<LoginItemService> login_items);
std::shared_ptr<Service> NewLinuxAutorun(std::filesystem::path autostart, std::string exe);
// For the running executable and this user's folders (HOME, XDG_CONFIG_HOME), read now.
std::shared_ptr<Service> NewServiceFor(Platform platform);

// Provider (the host's login item) and the route registration.
errors::Result<std::shared_ptr<Service>> NewAutorunService(Registry& registry);
void BuildAutorunRoute(Registry& registry);

}  // namespace varnix::autorun
