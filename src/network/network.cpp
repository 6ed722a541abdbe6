/*
 * Lists the machine's interfaces, filters them down to usable IPv4 addresses, and finds TCP ports
 * by briefly listening on them. Listing turns each system entry into prefix text, and filtering
 * works on that text alone, so it needs no system calls about interfaces. The port functions all
 * rest on os::ListenOnce, which closes its listener before returning, so a port they report is not
 * reserved.
 */
#include "network/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "os/process.h"

namespace varnix::network {
namespace {

// The prefix length of a netmask.
int PrefixLength(const sockaddr* mask) {
  // An entry without a netmask, or with one of another family, gets length 0.
  if (mask == nullptr) return 0;
  const unsigned char* bytes = nullptr;
  size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    size = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < size; ++i) bits += std::popcount(bytes[i]);
  return bits;
}

// The address of "a.b.c.d/len" when it is one to offer: not loopback (127/8), not link-local
// unicast (169.254/16) or multicast (224.0.0/24).
std::optional<std::string> UsableAddress(const std::string& prefix_text) {
  // Two colons or more mark IPv6 text, including IPv4-mapped forms.
  if (std::ranges::count(prefix_text, ':') >= 2) return std::nullopt;
  auto address = prefix_text.substr(0, prefix_text.find('/'));
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
  auto ip = ntohl(parsed.s_addr);
  if ((ip >> 24) == 127 || (ip >> 16) == 0xA9FE || (ip >> 8) == 0xE00000) return std::nullopt;
  return address;
}

}  // namespace

std::optional<std::string> PrefixText(const ifaddrs& entry) {
  const sockaddr* addr = entry.ifa_addr;
  if (addr == nullptr) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof(text));
  } else if (addr->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text,
                sizeof(text));
  } else {
    return std::nullopt;
  }
  return std::string(text) + "/" + std::to_string(PrefixLength(entry.ifa_netmask));
}

void to_json(nlohmann::json& j, const InterfacesInfo& info) {
  j = {{"name", info.Name}, {"addrs", info.Address}};
}

errors::Result<std::vector<SystemInterface>> ListSystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return std::unexpected(errors::Trace(errors::FromErrno("getifaddrs", "", errno)));
  }
  std::vector<SystemInterface> interfaces;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    auto same_name = [entry](const SystemInterface& i) { return i.name == entry->ifa_name; };
    auto it = std::ranges::find_if(interfaces, same_name);
    // The system gives one entry per address, so entries are merged by name. An interface is
    // recorded even when none of its entries carries an IP address.
    if (it == interfaces.end()) it = interfaces.insert(interfaces.end(), {entry->ifa_name, {}});
    if (auto text = PrefixText(*entry)) it->addresses.push_back(*text);
  }
  ::freeifaddrs(list);
  return interfaces;
}

std::vector<InterfacesInfo> UsableInterfaces(const std::vector<SystemInterface>& interfaces) {
  std::vector<InterfacesInfo> usable;
  for (const auto& iface : interfaces) {
    if (iface.name.starts_with("lo")) continue;
    InterfacesInfo info{.Name = iface.name};
    for (const auto& address : iface.addresses) {
      if (auto kept = UsableAddress(address)) info.Address.push_back(*kept);
    }
    if (!info.Address.empty()) usable.push_back(std::move(info));
  }
  return usable;
}

bool CheckPort(std::int64_t port) {
  // The range is checked before the narrowing cast, which would turn 65536 into 0, a port that can
  // be bound.
  if (port < 0 || port > 65535) return false;
  return os::ListenOnce("0.0.0.0", static_cast<std::uint16_t>(port)).has_value();
}

errors::Result<std::int64_t> GetFreePort(std::int64_t start) {
  // Below 0 nothing can be bound, and port 0 always can.
  for (auto port = std::max<std::int64_t>(start, 0); port < 65535; ++port) {
    if (CheckPort(port)) return port;
  }
  // Reached when every candidate is busy, and also for a start of 65535 or more, where the loop
  // never runs.
  return errors::Fail(kNoFreePort);
}

errors::Result<std::int64_t> DicePort() {
  // Port 0 asks the system to choose, and ListenOnce returns the number it chose.
  auto port = os::ListenOnce("127.0.0.1", 0);
  if (!port) return std::unexpected(port.error());
  return *port;
}

}  // namespace varnix::network
