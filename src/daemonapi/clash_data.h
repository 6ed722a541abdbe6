// `ClashData`: one run of the proxy core, as the app and the daemon exchange it, and the
// protocol facts both sides share.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "core/platform.h"

namespace varnix::daemonapi {

struct ClashData {
  std::string BinaryPath;
  std::string ConfigDir;
  std::string ConfigFile;
  std::string LogFile;
  std::int64_t Process = 0;
  std::string Profile;
  std::uint16_t ManagementPort = 0;
  std::string ManagementPassword;
  bool operator==(const ClashData&) const = default;
};

// Every member is always written; missing members read as empty, members of the wrong type fail.
void to_json(nlohmann::json& j, const ClashData& d);
void from_json(const nlohmann::json& j, ClashData& d);

inline constexpr int kProtocolVersion = 3;
inline constexpr const char* kTunnelName = "nuvrelnetwork-tunnel";
// macOS: "/tmp/NuvrelNetworkService.sock". Linux: in "/run/nuvrel-network", which only the
// superuser can write, so no user can occupy the daemon's path before it listens.
std::string SocketPath(Platform platform = kHostPlatform);

}  // namespace varnix::daemonapi
