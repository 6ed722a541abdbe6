// `Manager`: the app's owner of the proxy core. It prepares the core's home, asks the daemon to
// start and stop the core, waits until the daemon or the core answers, and steers the running
// core through its REST controller (profile, TUN mode).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/registry.h"
#include "errors/errors.h"

namespace varnix::database {
class AppData;
}
namespace varnix::servicemode {
class Service;
}
namespace varnix::http {
class Client;
}
namespace varnix::api {
class Context;
}

namespace varnix::clash {

struct CredInfo {
  std::string Password;
  std::string Addr;
  bool RunningStatus = false;
  bool TunUp = false;
};
void to_json(nlohmann::json& j, const CredInfo& c);

struct CurrentState {
  bool GlobalMode = false;
  bool Autorun = false;
  bool AutoConnect = false;
};
void to_json(nlohmann::json& j, const CurrentState& s);

struct RemoteConfig {
  bool TunEnabled = false;
  std::int64_t MixedPort = 0;
};

// Time as the waits see it; tests give a fake one.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<double()> random;  // uniform in [0, 1)
  static WaitClock Real();
};

inline constexpr const char* kDefaultProfile = "rules: ['MATCH,DIRECT']";

struct ManagerOptions {
  std::uint16_t port = 0;  // the core's controller port
  std::string password;    // and its secret
  WaitClock clock = WaitClock::Real();
  // Lists the machine's interfaces (empty: the real ones).
  std::function<std::vector<std::string>()> list_interfaces;
  // The core the daemon is asked to run (empty: the bundle's).
  std::string core_path;
};

class Manager {
 public:
  Manager(std::shared_ptr<database::AppData> db, std::shared_ptr<servicemode::Service> service,
          ManagerOptions options);

  errors::Status Start();
  errors::Status Stop();
  bool Ping();
  errors::Status Version();
  errors::Status WaitServiceUp(std::chrono::milliseconds limit);
  errors::Status WaitClashUp(std::chrono::milliseconds limit);
  errors::Result<CredInfo> GetClashInfo();
  CurrentState GetCurrentState();
  errors::Status SetGlobalMode(bool on);

  // The profile as the core must get it (profile_patch.h), with the TUN template while TUN is on.
  std::string updateClashProfile(const std::string& profile);
  errors::Status ReplaceConfig(const std::string& profile_yaml);
  errors::Status UpdateConfig(const nlohmann::json& changes);
  errors::Result<RemoteConfig> GetRemoteConfig();
  errors::Status EnableTun();
  errors::Status DisableTun();
  // POST "/api/clash/config": patch and hand a profile to the running core, and keep it.
  errors::Status RouteConfig(api::Context& ctx);

  bool TunUp() const { return tun_up_; }
  std::uint16_t Port() const { return port_.load(); }
  const std::string& Password() const { return password_; }
  // The TUN template with the device chosen now.
  nlohmann::json PatchTunConfig();

 private:
  errors::Status clashWait();
  // Whether the controller's port is held by this user's core, asked before its secret is sent
  // there. A port another user took first is left: the core starts again on another.
  errors::Status CheckControllerOwner(std::uint16_t port);
  errors::Status Wait(const char* what, std::chrono::milliseconds first,
                      std::chrono::milliseconds largest, std::chrono::milliseconds limit,
                      const std::function<errors::Status()>& probe);
  // A controller call with its 30 s deadline; the answer's status, and its body into `answer`.
  errors::Result<int> Send(const std::string& method, const std::string& url,
                           const std::string& secret, const std::string& body, std::string* answer);

  std::shared_ptr<database::AppData> db_;
  std::shared_ptr<servicemode::Service> service_;
  std::shared_ptr<http::Client> client_;
  std::atomic<std::uint16_t> port_;
  std::string password_;
  WaitClock clock_;
  std::function<std::vector<std::string>()> list_interfaces_;
  std::string core_path_;
  std::atomic<bool> tun_up_{false};
  std::mutex template_mutex_;  // the TUN template's "device" changes while others read it
  nlohmann::json tun_template_;
};

errors::Result<std::shared_ptr<Manager>> NewManager(Registry& registry);
void BuildClashRoute(Registry& registry);

}  // namespace varnix::clash
