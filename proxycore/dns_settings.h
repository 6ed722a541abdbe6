// The profile's DNS: its "dns" section and the "hosts" beside it, read into plain structs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "tun_settings.h"

namespace YAML {
class Node;
}

namespace refcore {

// One nameserver entry: "1.2.3.4", "1.2.3.4:53", "[2001:db8::1]:53", "udp://...", "tcp://...",
// "tls://host[:853]" (DNS over TLS) or "https://host[:443][/path]" (DNS over HTTPS), each with
// "#name" where its queries go through a proxy or group of the profile.
struct Nameserver {
  enum class Kind { kUdp, kTcp, kTls, kHttps };
  Kind kind = Kind::kUdp;
  std::string host;  // an address or a name, without brackets
  std::uint16_t port = 53;
  std::string path;  // https: the URL's path and query (default "/dns-query")
  std::string text;  // as written, for messages
  std::string via;   // the proxy or group its queries go through ("#name"); empty: directly
  bool operator==(const Nameserver&) const = default;
};

// A domain pattern ("name", "*.name" one label below, "+.name" the name and all below it,
// ".name" all below it) and what it leads to.
struct HostsEntry {
  std::string pattern;
  std::vector<std::string> addresses;
  bool operator==(const HostsEntry&) const = default;
};
struct PolicyEntry {
  std::string pattern;
  std::vector<Nameserver> servers;
  bool operator==(const PolicyEntry&) const = default;
};

struct DnsSettings {
  // The core's own resolver (dns_resolver.h): on only with "enable: true".
  bool enable = false;
  std::string listen;  // "host:port" of a loopback DNS listener; empty: none
  bool ipv6 = false;   // false: AAAA queries are answered with no address
  // The first entry alone also carries the hijacked queries while the resolver is off.
  std::vector<Nameserver> nameservers;
  std::vector<Nameserver> fallback;
  std::vector<Nameserver> default_nameservers;  // plain addresses, for the others' host names
  // fallback-filter: when the nameservers' answer holds an address outside the country
  // (loopback and private ones aside) or in one of the networks, the fallback's answer is used;
  // names of `fallback_domain` go to the fallback alone.
  bool fallback_geoip = true;
  std::string fallback_geoip_code = "cn";  // lower case
  std::vector<std::string> fallback_ipcidr;
  std::vector<std::string> fallback_domain;
  std::vector<PolicyEntry> policy;  // nameserver-policy, in profile order
  std::vector<HostsEntry> hosts;    // the profile's top-level "hosts"
  // enhanced-mode: fake-ip: captured queries are answered from `fake_ip_range` (default
  // 198.18.0.0/16), but for the names `fake_ip_filter` leaves to the nameservers.
  bool fake_ip = false;
  Cidr4 fake_ip_range{.network = 0xC6120000, .bits = 16};
  std::vector<std::string> fake_ip_filter;
  bool operator==(const DnsSettings&) const = default;
};

// The "dns" mapping and the top-level "hosts" mapping; `routable` tells the profile's proxy and
// group names. Entries this core cannot use (a scheme it does not speak, a "geosite:" policy) are
// left out with a warning, and a "#name" that names no proxy or group goes directly with one;
// what is malformed fails, saying where.
varnix::errors::Status ParseDnsSettings(const YAML::Node& dns, const YAML::Node& hosts,
                                        const std::function<bool(const std::string&)>& routable,
                                        DnsSettings& settings, std::vector<std::string>& warnings);

// Whether `name` (lower case, no final dot) matches a domain pattern as above.
bool DomainPatternMatches(std::string_view pattern, std::string_view name);

}  // namespace refcore
