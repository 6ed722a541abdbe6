/*
 * Chooses the network interface an outgoing socket should use so that its traffic stays off one
 * named device. KeepOffTun takes a copy of that device's name, asks EgressOf for the best other
 * interface, and binds the socket to it. EgressOf reads the kernel's routing table afresh on a
 * call that needs it, so route changes are picked up, and leaves the matching to EgressFor or
 * EgressFor6, which work on plain text. No usable route means the socket stays unbound.
 */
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

// Returns a copy, so the lock is released before the routing table is read.
std::string Avoided() {
  std::lock_guard lock(avoided_mutex);
  return avoided_device;
}

// /proc/net/route writes addresses as the hexadecimal of their in-memory (network order) bytes.
std::optional<std::uint32_t> ProcAddress(const std::string& hex) {
  std::uint32_t raw = 0;
  std::istringstream in(hex);
  if (!(in >> std::hex >> raw)) return std::nullopt;
  // On a little-endian machine the text "0000A8C0" is read as 0x0000A8C0 and ntohl turns it into
  // 0xC0A80000, which is 192.168.0.0.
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
  // Starts below zero so that a default route, whose mask has 0 bits, can still win when nothing
  // more specific covers the destination.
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
    // The strict comparison keeps the earlier row when two routes have equally long masks.
    if (bits > best_bits) {
      best = name;
      best_bits = bits;
    }
  }
  return best;
}

std::optional<std::string> EgressFor6(std::string_view proc_net_ipv6_route,
                                      const std::array<std::uint8_t, 16>& destination,
                                      std::string_view avoided) {
  constexpr unsigned kReject = 0x0200;  // RTF_REJECT: an unreachable route leads nowhere
  std::istringstream lines{std::string(proc_net_ipv6_route)};
  std::string line;
  std::optional<std::string> best;
  int best_bits = -1;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string network_hex, bits_hex, source, source_bits, next_hop, metric, refs, use, flags_hex,
        name;
    if (!(fields >> network_hex >> bits_hex >> source >> source_bits >> next_hop >> metric >>
          refs >> use >> flags_hex >> name) ||
        network_hex.size() != 32 || name == avoided) {
      continue;
    }
    // The prefix length is hexadecimal too: "40" means 64 bits.
    int bits = std::stoi(bits_hex, nullptr, 16);
    // Skipping lengths above 128 keeps the indexing below inside the 32 hex digits and the 16
    // address bytes.
    if (std::stoul(flags_hex, nullptr, 16) & kReject || bits > 128 || bits <= best_bits) continue;
    bool covers = true;
    for (int bit = 0; bit < bits && covers; ++bit) {
      // Two hex digits make one byte: bit 10 lies in byte 1, digits 2 and 3, under mask 0x80 >> 2
      // = 0x20.
      int byte = std::stoi(network_hex.substr(bit / 8 * 2, 2), nullptr, 16);
      int mask = 0x80 >> (bit % 8);
      covers = (byte & mask) == (destination[bit / 8] & mask);
    }
    if (covers) {
      best = name;
      best_bits = bits;
    }
  }
  return best;
}

// The interface `address` would leave by without the device; nothing for loopback.
std::optional<std::string> EgressOf(const sockaddr* address, const std::string& avoided) {
  // A file that cannot be opened gives an empty text, which ends as "no route" rather than an
  // error.
  auto read = [](const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  if (address->sa_family == AF_INET) {
    auto destination = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    if ((destination >> 24) == 127) return std::nullopt;
    return EgressFor(read("/proc/net/route"), destination, avoided);
  }
  if (address->sa_family == AF_INET6) {
    const auto& raw = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&raw)) return std::nullopt;
    std::array<std::uint8_t, 16> destination{};
    std::memcpy(destination.data(), &raw, 16);
    return EgressFor6(read("/proc/net/ipv6_route"), destination, avoided);
  }
  return std::nullopt;
}

void KeepOffTun(int fd, const sockaddr* address) {
  auto avoided = Avoided();
  if (avoided.empty()) return;
  auto egress = EgressOf(address, avoided);
  if (!egress) return;
  // A failed bind is logged and the socket is left as it was; the caller gets no sign of it.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, egress->c_str(),
                   static_cast<socklen_t>(egress->size())) != 0) {
    spdlog::warn("bind an outgoing connection to {}: {}", *egress, std::strerror(errno));
  }
}

}  // namespace refcore
