// What the page learns about the machine's network: the usable IPv4 addresses of its interfaces
// and free TCP ports for the core's mixed port, and the "/api/network" routes.
#pragma once

#include <ifaddrs.h>

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/registry.h"
#include "errors/errors.h"

namespace varnix::network {

struct InterfacesInfo {
  std::string Name;                  // "name"
  std::vector<std::string> Address;  // "addrs": IPv4 addresses without prefix length
};
void to_json(nlohmann::json& j, const InterfacesInfo& info);

// One interface as the system lists it, its addresses in prefix notation ("192.168.1.5/24").
struct SystemInterface {
  std::string name;
  std::vector<std::string> addresses;
};
// Every interface with its IPv4 and IPv6 addresses, in the system's order.
errors::Result<std::vector<SystemInterface>> ListSystemInterfaces();

// "address/prefix" of an interface address entry, or nothing for families other than IP.
std::optional<std::string> PrefixText(const ifaddrs& entry);
// Leaves out loopback interfaces ("lo..."), IPv6, loopback and link-local addresses, and the
// interfaces left without an address.
std::vector<InterfacesInfo> UsableInterfaces(const std::vector<SystemInterface>& interfaces);

// Whether a TCP listener can be opened on all IPv4 interfaces at `port` right now.
bool CheckPort(std::int64_t port);
// The first port from `start` up (65535 itself never tried) for which CheckPort is true.
errors::Result<std::int64_t> GetFreePort(std::int64_t start);
// A port the system picks on 127.0.0.1; another process may take it before the caller does.
errors::Result<std::int64_t> DicePort();

inline constexpr const char* kNoFreePort = "Find available port error";

void BuildNetworkRoute(Registry& registry);

}  // namespace varnix::network
