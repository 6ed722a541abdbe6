/*
 * Turns the profile's "tun" JSON into TunSettings and answers whether a UDP destination is one
 * whose DNS is hijacked. ParseTunSettings checks each key's JSON type, hands the texts to the
 * small parsers, and stops at the first bad value with an error naming its key. The small parsers
 * return an empty optional on bad text and leave the message to it. IPv4 addresses are kept in
 * host byte order from parsing on, and turned back when formatted.
 */
#include "tun_settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "text/text.h"

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Quote;
using varnix::errors::Result;

constexpr std::size_t kMaxInterfaceName = 15;  // IFNAMSIZ less the terminating zero

// inet_pton needs a terminated string, which a string_view need not be, hence the copy. It takes
// just the full four-part dotted form.
std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
  in_addr address{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

std::optional<HijackTarget> ParseHijack(std::string_view text) {
  if (text.starts_with("udp://")) text.remove_prefix(6);
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HijackTarget target;
  auto host = text.substr(0, colon);
  if (host != "any" && host != "0.0.0.0") {
    target.address = ParseIpv4(host);
    if (!target.address) return std::nullopt;
  }
  auto port = varnix::text::ParseInteger<std::uint16_t>(text.substr(colon + 1), 1, 65535);
  if (!port) return std::nullopt;
  target.port = *port;
  return target;
}

// A missing key and an empty list both give an empty result, so the callers' defaults apply to
// either. The check for the key must come first: operator[] on a const object requires that it
// exists.
Result<std::vector<std::string>> TextList(const nlohmann::json& tun, const char* key) {
  std::vector<std::string> out;
  if (!tun.contains(key)) return out;
  const auto& list = tun[key];
  if (!list.is_array()) return Fail(std::string("tun.") + key + ": not a list");
  for (const auto& item : list) {
    if (!item.is_string()) return Fail(std::string("tun.") + key + ": an entry is not a text");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

bool TunSettings::Hijacks(std::uint32_t address, std::uint16_t port) const {
  return std::ranges::any_of(dns_hijack, [&](const HijackTarget& target) {
    return target.port == port && (!target.address || *target.address == address);
  });
}

bool TunSettings::HijacksAnyAddress(std::uint16_t port) const {
  return std::ranges::any_of(dns_hijack, [&](const HijackTarget& target) {
    return target.port == port && !target.address;
  });
}

std::optional<Cidr4> ParseCidr4(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = ParseIpv4(text.substr(0, slash));
  auto bits = varnix::text::ParseInteger(text.substr(slash + 1), 0, 32);
  if (!address || !bits) return std::nullopt;
  std::uint32_t mask = *bits == 0 ? 0 : ~std::uint32_t{0} << (32 - *bits);
  if ((*address & ~mask) != 0) return std::nullopt;
  return Cidr4{.network = *address, .bits = *bits};
}

std::optional<Cidr6> ParseCidr6(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Cidr6 out;
  auto bits = varnix::text::ParseInteger(text.substr(slash + 1), 0, 128);
  if (!bits ||
      ::inet_pton(AF_INET6, std::string(text.substr(0, slash)).c_str(), out.network.data()) != 1) {
    return std::nullopt;
  }
  out.bits = *bits;
  // Bits count from the top of byte 0. "8000::/1" starts at bit 1 (mask 0x40) and passes, while
  // "c000::/1" has that bit set and fails. A /128 has nothing to check.
  for (int bit = out.bits; bit < 128; ++bit) {  // the host part must be zero
    if (out.network[bit / 8] & (0x80 >> (bit % 8))) return std::nullopt;
  }
  return out;
}

std::string FormatCidr6(const Cidr6& network) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, network.network.data(), text, sizeof text);
  return std::string(text) + "/" + std::to_string(network.bits);
}

std::string FormatCidr4(const Cidr4& network) {
  in_addr address{.s_addr = htonl(network.network)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return std::string(text) + "/" + std::to_string(network.bits);
}

std::string LinuxDeviceName(std::string_view requested) {
  bool usable = !requested.empty() && requested.size() <= kMaxInterfaceName && requested != "." &&
                requested != ".." && std::ranges::none_of(requested, [](char c) {
                  return c == '/' || c == ':' || std::isspace(static_cast<unsigned char>(c)) ||
                         !std::isprint(static_cast<unsigned char>(c));
                });
  return usable ? std::string(requested) : "utun%d";
}

Result<TunSettings> ParseTunSettings(const nlohmann::json& tun) {
  TunSettings settings;
  std::string device;
  if (tun.contains("device")) {
    if (!tun["device"].is_string()) return Fail("tun.device: not a text");
    device = tun["device"].get<std::string>();
  }
  // Runs without a "device" key too, as the empty name falls back to "utun%d". An unusable name
  // falls back the same way and is no error.
  settings.device = LinuxDeviceName(device);
  if (tun.contains("auto-route")) {
    if (!tun["auto-route"].is_boolean()) return Fail("tun.auto-route: not a boolean");
    settings.auto_route = tun["auto-route"].get<bool>();
  }
  auto routes = TextList(tun, "inet4-route-address");
  if (!routes) return std::unexpected(routes.error());
  if (routes->empty()) *routes = {"0.0.0.0/1", "128.0.0.0/1"};
  for (const auto& text : *routes) {
    auto cidr = ParseCidr4(text);
    if (!cidr) return Fail("tun.inet4-route-address: " + Quote(text) + " is not a network");
    settings.routes.push_back(*cidr);
  }
  auto routes6 = TextList(tun, "inet6-route-address");
  if (!routes6) return std::unexpected(routes6.error());
  if (routes6->empty()) *routes6 = {"::/1", "8000::/1"};
  for (const auto& text : *routes6) {
    auto cidr = ParseCidr6(text);
    if (!cidr) return Fail("tun.inet6-route-address: " + Quote(text) + " is not a network");
    settings.routes6.push_back(*cidr);
  }
  auto hijacks = TextList(tun, "dns-hijack");
  if (!hijacks) return std::unexpected(hijacks.error());
  for (const auto& text : *hijacks) {
    if (text.starts_with("tcp://")) continue;  // DNS over TCP is carried like any connection
    auto target = ParseHijack(text);
    if (!target) return Fail("tun.dns-hijack: " + Quote(text) + " is not an address and port");
    settings.dns_hijack.push_back(*target);
  }
  return settings;
}

}  // namespace refcore
