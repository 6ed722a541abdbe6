#include "egress.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace refcore {
namespace {

std::mutex avoided_mutex;
std::string avoided_device;

std::string Avoided() {
  std::lock_guard lock(avoided_mutex);
  return avoided_device;
}

// /proc/net/route writes addresses as the hexadecimal of their in-memory (network order) bytes.
std::optional<std::uint32_t> ProcAddress(const std::string& hex) {
  std::uint32_t raw = 0;
  std::istringstream in(hex);
  if (!(in >> std::hex >> raw)) return std::nullopt;
  return ntohl(raw);
}

}  // namespace

void SetAvoidedDevice(std::string device) {
  std::lock_guard lock(avoided_mutex);
  avoided_device = std::move(device);
}

std::optional<std::string> EgressFor(std::string_view proc_net_route, std::uint32_t destination,
                                     std::string_view avoided) {
  std::istringstream lines{std::string(proc_net_route)};
  std::string line;
  std::getline(lines, line);  // the column titles
  std::optional<std::string> best;
  int best_bits = -1;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, network_hex, gateway_hex, flags, refs, use, metric, mask_hex;
    if (!(fields >> name >> network_hex >> gateway_hex >> flags >> refs >> use >> metric >>
          mask_hex)) {
      continue;
    }
    auto network = ProcAddress(network_hex);
    auto mask = ProcAddress(mask_hex);
    if (!network || !mask || name == avoided) continue;
    if ((destination & *mask) != *network) continue;
    int bits = __builtin_popcount(*mask);
    if (bits > best_bits) {
      best = name;
      best_bits = bits;
    }
  }
  return best;
}

void KeepOffTun(int fd, const sockaddr* address) {
  if (address->sa_family != AF_INET) return;
  auto avoided = Avoided();
  if (avoided.empty()) return;
  std::uint32_t destination = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
  if ((destination >> 24) == 127) return;
  std::ifstream in("/proc/net/route");
  std::stringstream text;
  text << in.rdbuf();
  auto egress = EgressFor(text.str(), destination, avoided);
  if (!egress) return;
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, egress->c_str(),
                   static_cast<socklen_t>(egress->size())) != 0) {
    spdlog::warn("bind an outgoing connection to {}: {}", *egress, std::strerror(errno));
  }
}

}  // namespace refcore
