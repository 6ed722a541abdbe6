// The network interface listing of the diagnostic report.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "network/network.h"
#include "report/report.h"

#ifdef AF_PACKET
#include <netpacket/packet.h>
#else
#include <net/if_dl.h>
#endif

namespace varnix::report {
namespace {

// The link-layer address of a link entry; an address of zeros (loopback) counts as none.
std::vector<unsigned char> HardwareAddress(const sockaddr* addr) {
  std::vector<unsigned char> bytes;
#ifdef AF_PACKET
  if (addr->sa_family != AF_PACKET) return bytes;
  const auto* link = reinterpret_cast<const sockaddr_ll*>(addr);
  // sll_addr holds 8 bytes, but sll_halen can be larger (20 for InfiniBand), so the copy is
  // capped.
  bytes.assign(link->sll_addr, link->sll_addr + std::min<size_t>(link->sll_halen, 8));
#else
  if (addr->sa_family != AF_LINK) return bytes;
  const auto* link = reinterpret_cast<const sockaddr_dl*>(addr);
  // LLADDR steps over the interface name, which stands before the address in the same buffer.
  const auto* start = reinterpret_cast<const unsigned char*>(LLADDR(link));
  bytes.assign(start, start + link->sdl_alen);
#endif
  // Also true for an empty list, where clearing changes nothing.
  if (std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; }))
    bytes.clear();
  return bytes;
}

// Returns 0 when the MTU is unknown: no socket, or the ioctl failed. The socket is only a handle
// for the ioctl; nothing is sent on it.
int Mtu(int sock, const std::string& name) {
  ifreq request{};
  // The request starts zeroed and the last byte is left alone, so the name stays terminated.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return sock >= 0 && ioctl(sock, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : 0;
}

}  // namespace

std::string FormatInterfaceInfo(const std::vector<NetInterface>& interfaces) {
  std::string text;
  for (const auto& iface : interfaces) {
    text += std::string(37, '=') + "\n";
    text += "Name: " + iface.name + "\n";
    // The format applies to each byte: 0, 26, 43 become "00:1a:2b". Without a hardware address the
    // label stands alone.
    text += "HWAddr: " + fmt::format("{:02x}", fmt::join(iface.hardware_address, ":")) + "\n";
    text += fmt::format("MTU: {}\n", iface.mtu);
    if (!iface.addresses) continue;
    for (size_t i = 0; i < iface.addresses->size(); ++i) {
      text += fmt::format("Addr-{}: {}\n", i, (*iface.addresses)[i]);
    }
  }
  return text;
}

errors::Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return std::unexpected(errors::Trace(errors::FromErrno("getifaddrs", "", errno)));
  }
  std::vector<std::pair<unsigned, NetInterface>> found;  // by interface index
  // getifaddrs gives one entry per address, so a name can come up several times; this finds its
  // interface or adds it. The reference holds only until the next push_back, so it must not be
  // kept across entries.
  auto entry_for = [&](const std::string& name) -> NetInterface& {
    for (auto& [index, iface] : found) {
      if (iface.name == name) return iface;
    }
    // The address list starts present but empty, which the push_back through `->` below relies on.
    // An interface that has vanished meanwhile gets index 0 and sorts first.
    found.push_back({if_nametoindex(name.c_str()), NetInterface{.name = name, .addresses = {{}}}});
    return found.back().second;
  };
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    auto& iface = entry_for(entry->ifa_name);
    // An entry may carry no address; its interface is already in the list by now and stays there.
    if (entry->ifa_addr == nullptr) continue;
    if (auto hardware = HardwareAddress(entry->ifa_addr); !hardware.empty()) {
      iface.hardware_address = std::move(hardware);
    } else if (auto address = network::PrefixText(*entry)) {
      iface.addresses->push_back(std::move(*address));
    }
  }
  freeifaddrs(list);
  // The stable sort keeps interfaces with equal indexes in the order they were found.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // If this fails, the listing still succeeds, with every MTU 0.
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<NetInterface> interfaces;
  for (auto& [index, iface] : found) {
    iface.mtu = Mtu(sock, iface.name);
    interfaces.push_back(std::move(iface));
  }
  if (sock >= 0) close(sock);
  return interfaces;
}

errors::Result<std::string> GetInterfaceInfo() {
  auto interfaces = ListInterfaces();
  if (!interfaces) return std::unexpected(interfaces.error());
  return FormatInterfaceInfo(*interfaces);
}

}  // namespace varnix::report
