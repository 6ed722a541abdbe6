// The profile's "tun" section as the TUN mode uses it: the device, the routes and the DNS
// addresses to answer.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace refcore {

// An IPv4 network; both in host byte order.
struct Cidr4 {
  std::uint32_t network = 0;
  int bits = 0;
  bool operator==(const Cidr4&) const = default;
};

// An IPv6 network: the address's 16 bytes and the prefix length.
struct Cidr6 {
  std::array<std::uint8_t, 16> network{};
  int bits = 0;
  bool operator==(const Cidr6&) const = default;
};

// A UDP destination whose DNS queries the core answers itself: any address, or one.
struct HijackTarget {
  std::optional<std::uint32_t> address;  // host byte order; none for "any"
  std::uint16_t port = 53;
  bool operator==(const HijackTarget&) const = default;
};

struct TunSettings {
  std::string device;  // the Linux name of the device to create
  bool auto_route = false;
  std::vector<Cidr4> routes;   // routed through the device when auto_route
  std::vector<Cidr6> routes6;  // the same for IPv6
  std::vector<HijackTarget> dns_hijack;
  bool operator==(const TunSettings&) const = default;

  bool Hijacks(std::uint32_t address, std::uint16_t port) const;
  // IPv6 destinations are hijacked by the entries for any address.
  bool HijacksAnyAddress(std::uint16_t port) const;
};

// Reads "device", "auto-route", "inet4-route-address" (default 0.0.0.0/1 and 128.0.0.0/1),
// "inet6-route-address" (default ::/1 and 8000::/1, so that no IPv6 bypasses the device) and
// "dns-hijack" ("any:53", "1.2.3.4:53", optionally "udp://"-prefixed; "tcp://" entries are not
// answered). A malformed value fails with a message naming it.
varnix::errors::Result<TunSettings> ParseTunSettings(const nlohmann::json& tun);

// The device name asked for when Linux accepts it as an interface name (1 to 15 characters, no
// '/', ':' or white space), else "utun%d": the kernel picks the number.
std::string LinuxDeviceName(std::string_view requested);

// "a.b.c.d/bits" with the host part zero, and back.
std::optional<Cidr4> ParseCidr4(std::string_view text);
std::string FormatCidr4(const Cidr4& network);
std::optional<Cidr6> ParseCidr6(std::string_view text);
std::string FormatCidr6(const Cidr6& network);

}  // namespace refcore
