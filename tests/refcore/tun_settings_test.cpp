// The TUN mode's reading of the profile's "tun" section, and which interface the core's own
// connections leave through while its device carries the routes. (The device, the stack and the
// routing are tested end to end in network namespaces by tun_test.sh.)
#include "tun_settings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "egress.h"
#include "profile.h"
#include "tun_udp.h"

namespace refcore {
namespace {

using nlohmann::json;

// Builds an IPv4 address with the first octet in the highest byte, so Ip(192, 0, 2, 1) is
// 0xC0000201. Widening each octet to an unsigned 32-bit value before the shift matters: a plain
// byte is promoted to a signed int, and 192 << 24 does not fit in one.
std::uint32_t Ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

// Reads a whole section as JSON text. It carries keys that no expectation here looks at, such as
// "stack", and they must not make the parse fail.
TEST(RefcoreTunSettings, ReadsTheAppsTemplate) {
  auto settings = ParseTunSettings(json::parse(R"({
    "enable": true, "stack": "gvisor", "auto-route": true, "auto-detect-interface": true,
    "inet4-route-address": ["1.0.0.0/8", "128.0.0.0/1"], "inet6-route-address": ["::/1"],
    "dns-hijack": ["any:53", "udp://9.9.9.9:5353", "tcp://any:53"], "device": "utun3"})"));
  ASSERT_TRUE(settings) << settings.error().Text();
  EXPECT_EQ(settings->device, "utun3");
  EXPECT_TRUE(settings->auto_route);
  EXPECT_EQ(settings->routes, (std::vector<Cidr4>{{Ip(1, 0, 0, 0), 8}, {Ip(128, 0, 0, 0), 1}}));
  ASSERT_EQ(settings->routes6.size(), 1u);
  EXPECT_EQ(FormatCidr6(settings->routes6[0]), "::/1");
  EXPECT_TRUE(settings->HijacksAnyAddress(53));
  EXPECT_FALSE(settings->HijacksAnyAddress(5353));
  EXPECT_EQ(settings->dns_hijack,
            (std::vector<HijackTarget>{{std::nullopt, 53}, {Ip(9, 9, 9, 9), 5353}}));
  EXPECT_TRUE(settings->Hijacks(Ip(192, 0, 2, 1), 53));
  EXPECT_TRUE(settings->Hijacks(Ip(9, 9, 9, 9), 5353));
  EXPECT_FALSE(settings->Hijacks(Ip(8, 8, 8, 8), 5353));
  EXPECT_FALSE(settings->Hijacks(Ip(192, 0, 2, 1), 853));
}

// The two /1 networks together cover the whole IPv4 space. Each is more specific than a /0 default
// route, so they win over it without replacing it. The "%d" in the device name is left for the
// kernel to fill with a free number.
TEST(RefcoreTunSettings, DefaultsRouteHalfAndHalfAndHijackNothing) {
  auto settings = ParseTunSettings(json{{"enable", true}});
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->device, "utun%d");
  EXPECT_FALSE(settings->auto_route);
  EXPECT_EQ(settings->routes, (std::vector<Cidr4>{{0, 1}, {Ip(128, 0, 0, 0), 1}}));
  // No IPv6 may go around the device either.
  ASSERT_EQ(settings->routes6.size(), 2u);
  EXPECT_EQ(FormatCidr6(settings->routes6[0]) + " " + FormatCidr6(settings->routes6[1]),
            "::/1 8000::/1");
  EXPECT_TRUE(settings->dns_hijack.empty());
}

TEST(RefcoreTunSettings, MalformedValuesAreRefusedByName) {
  struct Case {
    json tun;
    std::string message;
  };
  for (const auto& [tun, message] : std::vector<Case>{
           {{{"device", 3}}, "tun.device: not a text"},
           {{{"auto-route", "yes"}}, "tun.auto-route: not a boolean"},
           {{{"inet4-route-address", "0.0.0.0/0"}}, "tun.inet4-route-address: not a list"},
           {{{"inet4-route-address", {"10.0.0.1/8"}}},
            "tun.inet4-route-address: \"10.0.0.1/8\" is not a network"},
           {{{"inet4-route-address", {"10.0.0.0/33"}}},
            "tun.inet4-route-address: \"10.0.0.0/33\" is not a network"},
           {{{"inet6-route-address", {"8000::1/1"}}},
            "tun.inet6-route-address: \"8000::1/1\" is not a network"},
           {{{"inet6-route-address", {"::/129"}}},
            "tun.inet6-route-address: \"::/129\" is not a network"},
           {{{"inet6-route-address", {"10.0.0.0/8"}}},
            "tun.inet6-route-address: \"10.0.0.0/8\" is not a network"},
           {{{"dns-hijack", {"any"}}}, "tun.dns-hijack: \"any\" is not an address and port"},
           {{{"dns-hijack", {"any:0"}}}, "tun.dns-hijack: \"any:0\" is not an address and port"},
           {{{"dns-hijack", {"host.test:53"}}},
            "tun.dns-hijack: \"host.test:53\" is not an address and port"},
           {{{"dns-hijack", {1}}}, "tun.dns-hijack: an entry is not a text"},
       }) {
    auto settings = ParseTunSettings(tun);
    ASSERT_FALSE(settings) << tun.dump();
    EXPECT_EQ(settings.error().Text(), message);
  }
}

// Linux allows at most 15 characters in an interface name and refuses slashes, colons, white space
// and the names "." and "..". The long name here has 25 characters. A refused name is replaced as
// a whole by the kernel's numbering pattern, not shortened or cleaned up.
TEST(RefcoreTunSettings, DeviceNamesLinuxRefusesGetOneFromTheKernel) {
  struct Case {
    std::string requested;
    std::string created;
  };
  for (const auto& [requested, created] : std::vector<Case>{
           {"utun0", "utun0"},
           {"utun12", "utun12"},
           {"tun-nuvrel", "tun-nuvrel"},
           {"", "utun%d"},
           {"a-name-too-long-for-linux", "utun%d"},
           {"utun/0", "utun%d"},
           {"utun:0", "utun%d"},
           {"utun 0", "utun%d"},
           {"..", "utun%d"},
       }) {
    EXPECT_EQ(LinuxDeviceName(requested), created) << requested;
  }
}

// The /32 case leaves no host bits, so its last octet must survive the trip unchanged.
TEST(RefcoreTunSettings, CidrTextRoundTrips) {
  for (const char* text : {"0.0.0.0/1", "128.0.0.0/1", "198.18.0.0/30", "10.1.2.3/32"}) {
    auto cidr = ParseCidr4(text);
    ASSERT_TRUE(cidr) << text;
    EXPECT_EQ(FormatCidr4(*cidr), text);
  }
}

// /proc/net/route of a machine whose TUN device carries the two halves of the address space.
constexpr const char* kRoutes =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t020010AC\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"   // default via 172.16.0.2
    "eth0\t000010AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"   // 172.16.0.0/16
    "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"  // 192.168.1.0/24
    "utun0\t00000000\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n"  // 0.0.0.0/1
    "utun0\t00000080\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n"  // 128.0.0.0/1
    "utun0\t000012C6\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"  // 198.18.0.0/24
    "broken line\n";

TEST(RefcoreEgress, TheMostSpecificRouteOutsideTheDeviceWins) {
  struct Case {
    std::uint32_t destination;
    std::optional<std::string> egress;
  };
  for (const auto& [destination, egress] : std::vector<Case>{
           {Ip(203, 0, 113, 5), "eth0"},  // the device's /1 routes do not count: the default
           {Ip(172, 16, 9, 9), "eth0"},
           {Ip(192, 168, 1, 20), "wlan0"},
           {Ip(198, 18, 0, 7), "eth0"},
       }) {
    EXPECT_EQ(EgressFor(kRoutes, destination, "utun0"), egress) << destination;
  }
  // Without the device to avoid, its own routes count like any other.
  EXPECT_EQ(EgressFor(kRoutes, Ip(203, 0, 113, 5), ""), "utun0");
  // A machine whose only routes go through the device: nothing to bind to.
  EXPECT_EQ(EgressFor("Iface\tDestination\n"
                      "utun0\t00000000\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n",
                      Ip(1, 1, 1, 1), "utun0"),
            std::nullopt);
}

// /proc/net/ipv6_route of the same machine: a default route, a local network, the device's halves
// and an unreachable route.
constexpr const char* kRoutes6 =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "20010db8000000000000000000000001 00000400 00000001 00000000 00000003     eth0\n"
    "20010db8000100000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000001 00000000 00000001    wlan0\n"
    "00000000000000000000000000000000 01 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000001 00000001 00000000 00000001    utun0\n"
    "80000000000000000000000000000000 01 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000001 00000001 00000000 00000001    utun0\n"
    "20010db8000200000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000000 00000001 00000000 00200200       lo\n"
    "short line\n";

// Here the hex digits stand in reading order, and the second column is the prefix length, also in
// hex: 40 means 64 bits. The unreachable /64 on lo is the closest match for 2001:db8:2::7 but must
// be passed over, which leaves the default route.
TEST(RefcoreEgress, IPv6TakesTheMostSpecificRouteOutsideTheDeviceToo) {
  // inet_pton writes the sixteen bytes in network order, the order in which the table spells its
  // addresses.
  auto address = [](const char* text) {
    std::array<std::uint8_t, 16> out{};
    ::inet_pton(AF_INET6, text, out.data());
    return out;
  };
  struct Case {
    const char* destination;
    std::optional<std::string> egress;
  };
  for (const auto& [destination, egress] : std::vector<Case>{
           {"2001:db8:5100::10", "eth0"},  // past the device's halves: the default
           {"2001:db8:1::7", "wlan0"},
           {"2001:db8:2::7", "eth0"},  // an unreachable route leads nowhere
       }) {
    EXPECT_EQ(EgressFor6(kRoutes6, address(destination), "utun0"), egress) << destination;
  }
  // With no device to avoid, ::/1 is longer than the default ::/0. The address begins with 2001,
  // whose top bit is clear, so it falls in that lower half.
  EXPECT_EQ(EgressFor6(kRoutes6, address("2001:db8:5100::10"), ""), "utun0");
}

// A nameserver without a port gets 53, a scheme is cut from the host, and a host name is accepted
// as well as an address.
TEST(RefcoreProfile, NameserversForTheHijackedQueries) {
  auto profile = ParseProfile(
      "dns:\n"
      "  nameserver: [198.51.100.53, '198.51.100.54:5353', 'tcp://198.51.100.55', "
      "'udp://ns.test:53']\n");
  ASSERT_TRUE(profile) << profile.error().Text();
  ASSERT_EQ(profile->dns.nameservers.size(), 4u);
  EXPECT_EQ(profile->dns.nameservers[0].host, "198.51.100.53");
  EXPECT_EQ(profile->dns.nameservers[0].port, 53);
  EXPECT_EQ(profile->dns.nameservers[1].port, 5353);
  EXPECT_EQ(profile->dns.nameservers[2].host, "198.51.100.55");
  EXPECT_EQ(profile->dns.nameservers[3].host, "ns.test");
  // 99999 is above 65535, the highest port, and the whole profile is refused with the entry quoted
  // in the message.
  auto bad = ParseProfile("dns: {nameserver: ['198.51.100.53:99999']}\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "dns: nameserver \"198.51.100.53:99999\": not a port number");
}

}  // namespace
}  // namespace refcore

namespace refcore {
namespace {

// A reply packet reads back as the datagram it answers, seen from the other side; what is not a
// whole UDP packet reads as nothing.
TEST(RefcoreTunUdp, RepliesReadBackAndBrokenPacketsAreNothing) {
  // Covers both IP versions, and a datagram with an empty payload, which is still a whole packet
  // and not a broken one.
  for (const auto& asked : std::vector<CapturedDatagram>{
           {4, "10.0.0.2", 40000, "198.51.100.10", 7, "ping"},
           {6, "fd00::2", 40000, "2001:db8::10", 443, std::string(1200, 'q')},
           {4, "10.0.0.2", 40001, "198.51.100.10", 7, ""},
       }) {
    auto packet = WriteUdpPacket(asked);
    auto read = ReadUdpPacket(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size());
    ASSERT_TRUE(read) << asked.destination;
    EXPECT_EQ(read->version, asked.version);
    // The writer swaps the two ends: the packet comes from the address that was asked and goes to
    // the one that asked.
    EXPECT_EQ(read->source + " " + std::to_string(read->source_port),
              asked.destination + " " + std::to_string(asked.destination_port));
    EXPECT_EQ(read->destination + " " + std::to_string(read->destination_port),
              asked.source + " " + std::to_string(asked.source_port));
    EXPECT_EQ(read->payload, asked.payload);
    // Nothing at all, one byte short of the 20-byte IPv4 header, and one byte short of the whole
    // packet. With the empty payload, that last cut falls inside the UDP header.
    for (std::size_t cut : {std::size_t{0}, std::size_t{19}, packet.size() - 1}) {
      EXPECT_FALSE(ReadUdpPacket(reinterpret_cast<const std::uint8_t*>(packet.data()), cut));
    }
  }
  auto fragment = WriteUdpPacket({4, "10.0.0.2", 1, "10.0.0.3", 2, "x"});
  // Byte 6 of an IPv4 header holds the flags, and 0x20 is the "more fragments" bit. The packet is
  // otherwise whole, but a fragment carries only part of a datagram.
  fragment[6] = 0x20;  // more fragments follow
  EXPECT_FALSE(
      ReadUdpPacket(reinterpret_cast<const std::uint8_t*>(fragment.data()), fragment.size()));
}

}  // namespace
}  // namespace refcore
