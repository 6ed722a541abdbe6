// The profile's "tun" section as the TUN mode uses it: the device, the routes and the DNS
// addresses to answer.
#pragma once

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

// A UDP destination whose DNS queries the core answers itself: any address, or one.
struct HijackTarget {
  std::optional<std::uint32_t> address;  // host byte order; none for "any"
  std::uint16_t port = 53;
  bool operator==(const HijackTarget&) const = default;
};

struct TunSettings {
  std::string device;  // the Linux name of the device to create
  bool auto_route = false;
  std::vector<Cidr4> routes;  // routed through the device when auto_route
  std::vector<HijackTarget> dns_hijack;
  bool operator==(const TunSettings&) const = default;

  bool Hijacks(std::uint32_t address, std::uint16_t port) const;
};

// Reads "device", "auto-route", "inet4-route-address" (default 0.0.0.0/1 and 128.0.0.0/1) and
// "dns-hijack" ("any:53", "1.2.3.4:53", optionally "udp://"-prefixed; "tcp://" entries are not
// answered). A malformed value fails with a message naming it.
varnix::errors::Result<TunSettings> ParseTunSettings(const nlohmann::json& tun);

// The device name asked for when Linux accepts it as an interface name (1 to 15 characters, no
// '/', ':' or white space), else "utun%d": the kernel picks the number.
std::string LinuxDeviceName(std::string_view requested);

// "a.b.c.d/bits" with the host part zero, and back.
std::optional<Cidr4> ParseCidr4(std::string_view text);
std::string FormatCidr4(const Cidr4& network);

}  // namespace refcore
