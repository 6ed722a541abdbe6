/*
 * Turns the profile's `dns` and `hosts` mappings into DnsSettings. ParseDnsSettings reads the
 * parts one by one, then settles the servers' routes and, with the resolver on, checks the lists
 * against each other. A malformed value stops the parse with an error, while an entry this core
 * cannot use is left out with a warning and the rest still loads. DomainPatternMatches, which the
 * resolver applies to hosts, policy and fallback names, defines what the patterns stored here
 * mean.
 */
#include "dns_settings.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "rules.h"
#include "sockets.h"

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Quote;
using varnix::errors::Result;
using varnix::errors::Status;

// An absent key gives `fallback`; a key written without a value is an error, since null does not
// decode as a boolean.
Result<bool> Flag(const YAML::Node& node, const char* key, bool fallback, std::string_view where) {
  const auto value = node[key];
  bool flag = fallback;
  if (value && !YAML::convert<bool>::decode(value, flag)) {
    return Fail(std::string(where) + ": " + key + " is not a boolean");
  }
  return flag;
}

// A list or mapping under the key reads as empty, just like an absent key, so callers cannot tell
// the two apart.
std::string Text(const YAML::Node& node, const char* key) {
  const auto value = node[key];
  return value && value.IsScalar() ? value.as<std::string>() : std::string();
}

// The scalars of a list (or of a single scalar, as some profiles write one entry).
Result<std::vector<std::string>> Texts(const YAML::Node& node, const std::string& where) {
  std::vector<std::string> out;
  // An absent or empty key is an empty list, not an error; whether a list may be empty is decided
  // later, in CheckEnabled.
  if (!node || node.IsNull()) return out;
  if (node.IsScalar()) return std::vector<std::string>{node.as<std::string>()};
  if (!node.IsSequence()) return Fail(where + " is not a list");
  for (const auto& item : node) {
    if (!item.IsScalar()) return Fail(where + ": an entry is not text");
    out.push_back(item.as<std::string>());
  }
  return out;
}

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address.
Status SplitAuthority(std::string_view authority, Nameserver& server) {
  auto bad_port = [&] {
    return Fail("dns: nameserver " + Quote(server.text) + ": not a port number");
  };
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos)
      return Fail("dns: nameserver " + Quote(server.text) + ": unclosed [");
    server.host = authority.substr(1, close - 1);
    auto rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return bad_port();
    if (!rest.empty()) port = rest.substr(1);
  } else if (auto colon = authority.rfind(':');
             colon != std::string_view::npos && authority.find(':') == colon) {
    server.host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    // No colon, or more than one: "::1" without brackets is all address, so a port after an IPv6
    // address needs the bracketed form. The port stays the scheme's default, which ParseNameserver
    // set before the call.
    server.host = authority;
  }
  // The second test catches a colon with nothing after it: "dns.test:" has an empty port, which
  // fails below instead of passing for the default.
  if (!port.empty() || authority.ends_with(':')) {
    unsigned number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // from_chars stops at the first character that is no digit, so the end is compared as well:
    // "53x" yields 53 but ends early. The range is tested before the cast, which would turn 65589
    // into 53.
    if (ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) {
      return bad_port();
    }
    server.port = static_cast<std::uint16_t>(number);
  }
  if (server.host.empty()) return Fail("dns: nameserver " + Quote(server.text) + " has no address");
  return {};
}

struct Scheme {
  const char* name;
  Nameserver::Kind kind;
  std::uint16_t port;
};
// The udp row must stay first: ParseNameserver takes the first row for an entry without "://".
constexpr Scheme kSchemes[] = {{"udp", Nameserver::Kind::kUdp, 53},
                               {"tcp", Nameserver::Kind::kTcp, 53},
                               {"tls", Nameserver::Kind::kTls, 853},
                               {"https", Nameserver::Kind::kHttps, 443}};

// One entry. An entry this core cannot use is left out with a warning; a "#..." suffix names
// what its queries go through (SettleRoutes).
Result<std::optional<Nameserver>> ParseNameserver(std::string_view written,
                                                  std::vector<std::string>& warnings) {
  auto text = std::string(Trim(written));
  Nameserver server{.text = text};
  if (auto hash = text.find('#'); hash != std::string::npos) {
    server.via = Trim(std::string_view(text).substr(hash + 1));
    // The route is cut off before anything else is parsed, so it cannot end up in the host or
    // path. `server.text` was copied earlier and still shows the entry as written in messages.
    text.resize(hash);
  }
  std::string_view rest = text;
  const Scheme* scheme = &kSchemes[0];
  if (auto separator = rest.find("://"); separator != std::string_view::npos) {
    auto name = ToLower(rest.substr(0, separator));
    auto found = std::ranges::find_if(kSchemes, [&](const Scheme& s) { return name == s.name; });
    if (found == std::end(kSchemes)) {
      warnings.push_back("dns: nameserver " + Quote(server.text) +
                         " left out: its kind is not supported by this core");
      return std::nullopt;
    }
    scheme = found;
    rest.remove_prefix(separator + 3);
  } else if (ToLower(rest) == "system" || ToLower(rest).starts_with("dhcp")) {
    // These words name a source of servers, not a host; without this branch "system" would become
    // a UDP server of that name.
    warnings.push_back("dns: nameserver " + Quote(server.text) +
                       " left out: its kind is not supported by this core");
    return std::nullopt;
  }
  server.kind = scheme->kind;
  server.port = scheme->port;
  auto slash = rest.find('/');
  if (slash != std::string_view::npos) {
    if (server.kind != Nameserver::Kind::kHttps) {
      return Fail("dns: nameserver " + Quote(server.text) + ": only https:// entries have a path");
    }
    server.path = rest.substr(slash);
    rest = rest.substr(0, slash);
  }
  if (server.kind == Nameserver::Kind::kHttps && (server.path.empty() || server.path == "/")) {
    server.path = "/dns-query";
  }
  if (auto ok = SplitAuthority(rest, server); !ok) return std::unexpected(ok.error());
  return server;
}

Result<std::vector<Nameserver>> ParseNameservers(const YAML::Node& node, const std::string& where,
                                                 std::vector<std::string>& warnings) {
  auto texts = Texts(node, where);
  if (!texts) return std::unexpected(texts.error());
  std::vector<Nameserver> servers;
  for (const auto& text : *texts) {
    auto server = ParseNameserver(text, warnings);
    if (!server) return std::unexpected(server.error());
    // An empty optional is an entry left out with a warning; only an error gives up the whole
    // list.
    if (*server) servers.push_back(**server);
  }
  return servers;
}

Status ParseFakeIp(const YAML::Node& dns, DnsSettings& settings) {
  settings.fake_ip = ToLower(Text(dns, "enhanced-mode")) == "fake-ip";
  if (auto range = Text(dns, "fake-ip-range"); !range.empty()) {
    // "198.18.0.1/16": the network the address is in.
    auto slash = range.find('/');
    // The added "/32" has ParseCidr4 judge the address part alone; the written prefix length is
    // read separately.
    auto network = ParseCidr4(range.substr(0, slash) + "/32");
    // A missing slash gives -1 and text that does not start with a number gives 0; both fail the
    // lower bound of 8.
    auto bits = slash == std::string::npos ? -1 : std::atoi(range.c_str() + slash + 1);
    if (!network || bits < 8 || bits > 30) {
      return Fail("dns: fake-ip-range " + Quote(range) + " is not a network of /8 to /30");
    }
    std::uint32_t mask = ~std::uint32_t{0} << (32 - bits);
    settings.fake_ip_range = {.network = network->network & mask, .bits = bits};
  }
  for (const auto& entry : dns["fake-ip-filter"]) {
    if (!entry.IsScalar()) return Fail("dns: a fake-ip-filter entry is not a name");
    settings.fake_ip_filter.push_back(entry.as<std::string>());
  }
  return {};
}

Status ParseFallbackFilter(const YAML::Node& filter, DnsSettings& settings) {
  // Without a filter the fallback settings keep the defaults of DnsSettings; a filter that leaves
  // out `geoip` has it on.
  if (!filter || filter.IsNull()) return {};
  if (!filter.IsMap()) return Fail("dns: fallback-filter is not a mapping");
  auto geoip = Flag(filter, "geoip", true, "dns: fallback-filter");
  if (!geoip) return std::unexpected(geoip.error());
  settings.fallback_geoip = *geoip;
  if (auto code = Text(filter, "geoip-code"); !code.empty())
    settings.fallback_geoip_code = ToLower(code);
  auto networks = Texts(filter["ipcidr"], "dns: fallback-filter ipcidr");
  if (!networks) return std::unexpected(networks.error());
  for (const auto& network : *networks) {
    // Parsed only to test the network, with DIRECT to complete the rule's text. The resolver's
    // constructor parses the kept text again and skips what does not parse, so a bad network has
    // to be reported here.
    if (!ParseRule("IP-CIDR," + network + ",DIRECT")) {
      return Fail("dns: fallback-filter ipcidr " + Quote(network) + " is not a network");
    }
  }
  settings.fallback_ipcidr = *networks;
  auto domains = Texts(filter["domain"], "dns: fallback-filter domain");
  if (!domains) return std::unexpected(domains.error());
  // DomainPatternMatches compares letters exactly, so patterns are stored in lower case.
  for (auto& domain : *domains) settings.fallback_domain.push_back(ToLower(Trim(domain)));
  return {};
}

Status ParsePolicy(const YAML::Node& policy, DnsSettings& settings,
                   std::vector<std::string>& warnings) {
  if (!policy || policy.IsNull()) return {};
  if (!policy.IsMap()) return Fail("dns: nameserver-policy is not a mapping");
  for (const auto& item : policy) {
    auto key = item.first.as<std::string>();
    auto where = "dns: nameserver-policy " + Quote(key);
    // One list serves all patterns of the key, so it is parsed once and its warnings appear once.
    auto servers = ParseNameservers(item.second, where, warnings);
    if (!servers) return std::unexpected(servers.error());
    // "a.test,b.test" names several patterns; "geosite:cn" and "rule-set:x" name sets of
    // domains this core does not have.
    std::string_view patterns = key;
    while (!patterns.empty()) {
      auto comma = patterns.find(',');
      auto pattern = ToLower(Trim(patterns.substr(0, comma)));
      // Without a comma the whole rest is taken, which ends the loop; npos + 1 would wrap to 0 and
      // the loop would never move on.
      patterns.remove_prefix(comma == std::string_view::npos ? patterns.size() : comma + 1);
      if (pattern.empty()) continue;
      if (pattern.find(':') != std::string::npos) {
        warnings.push_back(where + ": " + Quote(pattern) + " left out: not supported by this core");
        continue;
      }
      // When all servers of the entry were left out, its patterns go too, so their names are asked
      // of the usual lists and not of an empty one.
      if (!servers->empty()) settings.policy.push_back({pattern, *servers});
    }
  }
  return {};
}

Status ParseHosts(const YAML::Node& hosts, DnsSettings& settings,
                  std::vector<std::string>& warnings) {
  if (!hosts || hosts.IsNull()) return {};
  if (!hosts.IsMap()) return Fail("hosts is not a mapping");
  for (const auto& item : hosts) {
    auto pattern = ToLower(Trim(item.first.as<std::string>()));
    auto addresses = Texts(item.second, "hosts " + Quote(pattern));
    if (!addresses) return std::unexpected(addresses.error());
    // A single entry that is not an address, such as an alias to another name, drops the whole
    // pattern and not just that entry.
    auto names = std::ranges::find_if(*addresses, [](const auto& a) { return !IsIpLiteral(a); });
    if (names != addresses->end() || addresses->empty()) {
      warnings.push_back("hosts " + Quote(pattern) + " left out: only addresses are supported");
      continue;
    }
    settings.hosts.push_back({pattern, *addresses});
  }
  return {};
}

// Every server of every list, the default nameservers last.
std::vector<Nameserver*> AllServers(DnsSettings& settings) {
  // The pointers lead into the settings' own lists, so SettleRoutes can change servers in place.
  // They hold only while no list grows or is replaced.
  std::vector<Nameserver*> all;
  for (auto* list : {&settings.nameservers, &settings.fallback}) {
    for (auto& server : *list) all.push_back(&server);
  }
  for (auto& entry : settings.policy) {
    for (auto& server : entry.servers) all.push_back(&server);
  }
  for (auto& server : settings.default_nameservers) all.push_back(&server);
  return all;
}

// A server's "#name": a proxy or group of the profile its queries go through. DIRECT, or a name
// that is neither (an interface, say, which this core cannot bind to), goes directly; the latter
// with a warning.
void SettleRoutes(DnsSettings& settings, const std::function<bool(const std::string&)>& routable,
                  std::vector<std::string>& warnings) {
  for (auto* server : AllServers(settings)) {
    // After this loop a `via` that is not empty names something `routable` accepted; an empty one
    // means the server is asked directly.
    if (server->via.empty() || server->via == "DIRECT") {
      server->via.clear();
    } else if (!routable(server->via)) {
      warnings.push_back("dns: nameserver " + Quote(server->text) + ": " + Quote(server->via) +
                         " is no proxy or group of this profile; its queries go directly");
      server->via.clear();
    }
  }
}

// With the resolver on: nameservers to ask, and plain addresses to find the others by.
Status CheckEnabled(DnsSettings& settings) {
  // The list may be empty although the profile has entries, when each was left out with a warning.
  if (settings.nameservers.empty()) {
    return Fail("dns: enable needs a nameserver this core speaks");
  }
  // These servers are what the others are found by, so a host name here would leave nothing to
  // find it with.
  for (const auto& server : settings.default_nameservers) {
    if (!IsIpLiteral(server.host)) {
      return Fail("dns: default-nameserver " + Quote(server.text) + " is not an address");
    }
  }
  for (const auto* server : AllServers(settings)) {
    // A server reached through a node is found by the node.
    if (!IsIpLiteral(server->host) && server->via.empty() && settings.default_nameservers.empty()) {
      return Fail(
          "dns: nameserver " + Quote(server->text) +
          " is named by its host: a default-nameserver must give the address to find it by");
    }
  }
  return {};
}

}  // namespace

// "+.a.test" matches a.test and every name below it, ".a.test" only the names below, "*.a.test"
// only those one label below, and any other pattern just itself. Case is not folded here.
bool DomainPatternMatches(std::string_view pattern, std::string_view name) {
  auto below = [&](std::string_view base) {
    // A dot must stand before the base, with something before the dot: for the base "a.test",
    // "x.a.test" matches, but "xa.test" and ".a.test" do not.
    return name.size() > base.size() + 1 && name.ends_with(base) &&
           name[name.size() - base.size() - 1] == '.';
  };
  if (pattern.starts_with("+.")) return name == pattern.substr(2) || below(pattern.substr(2));
  if (pattern.starts_with(".")) return below(pattern.substr(1));
  if (pattern.starts_with("*.")) {
    auto base = pattern.substr(2);
    // For "x.y.a.test" and "*.a.test" the part before the base is "x.y", whose dot rules the name
    // out; "x.a.test" leaves "x" and passes.
    return below(base) &&
           name.substr(0, name.size() - base.size() - 1).find('.') == std::string_view::npos;
  }
  return name == pattern;
}

Status ParseDnsSettings(const YAML::Node& dns, const YAML::Node& hosts,
                        const std::function<bool(const std::string&)>& routable,
                        DnsSettings& settings, std::vector<std::string>& warnings) {
  // Read first because `hosts` counts even without a `dns` mapping, when the next line returns.
  if (auto ok = ParseHosts(hosts, settings, warnings); !ok) return ok;
  if (!dns || !dns.IsMap()) return {};
  // Each flag's present value is its own fallback, so an absent key keeps the default of
  // DnsSettings.
  for (auto [key, flag] : {std::pair{"enable", &settings.enable}, {"ipv6", &settings.ipv6}}) {
    auto value = Flag(dns, key, *flag, "dns");
    if (!value) return std::unexpected(value.error());
    *flag = *value;
  }
  settings.listen = Text(dns, "listen");
  for (auto [key, list] : {std::pair{"nameserver", &settings.nameservers},
                           {"fallback", &settings.fallback},
                           {"default-nameserver", &settings.default_nameservers}}) {
    auto servers = ParseNameservers(dns[key], std::string("dns: ") + key, warnings);
    if (!servers) return std::unexpected(servers.error());
    *list = std::move(*servers);
  }
  if (auto ok = ParseFallbackFilter(dns["fallback-filter"], settings); !ok) return ok;
  if (auto ok = ParsePolicy(dns["nameserver-policy"], settings, warnings); !ok) return ok;
  if (auto ok = ParseFakeIp(dns, settings); !ok) return ok;
  // Has to come after all lists and the policy are read, and before CheckEnabled: a server whose
  // route is cleared here is asked directly, and if it is named by host it then needs a default
  // nameserver.
  SettleRoutes(settings, routable, warnings);
  // With the resolver off these checks are skipped, so a profile without nameservers still loads.
  return settings.enable ? CheckEnabled(settings) : Status();
}

}  // namespace refcore
