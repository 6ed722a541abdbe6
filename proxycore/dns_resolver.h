// The core's own resolver, on while the profile's `dns.enable` is: it answers the queries the TUN
// mode hijacks and the DNS listener takes, and looks up the names the core itself meets (IP rules,
// direct connections, nodes' servers).
//
// A query is answered, in this order: with no address for AAAA unless `ipv6`; from the profile's
// `hosts`; by the servers of the `nameserver-policy` pattern that matches the name most closely
// (an exact name before a pattern, a longer pattern before a shorter); by the fallback for names of
// its filter's `domain`; else by the nameservers, unless their answer holds an address the fallback
// filter catches (outside `geoip-code`, loopback and private addresses aside, or in an `ipcidr`
// network), when the fallback's answer is used. Several servers of one list are asked at once
// and the first good answer wins (a server failure or refusal is no good answer). Servers named
// by host are found through the default nameservers; those with a "#name" are asked through that
// proxy or group's node, which finds them. Each list has 5 s. Answers with addresses are kept for
// their time to live (DnsCache).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dns_cache.h"
#include "dns_settings.h"
#include "dns_wire.h"
#include "errors/errors.h"
#include "rules.h"
#include "stream.h"

namespace refcore {

inline constexpr std::chrono::milliseconds kDnsTimeout{5000};

// A stream to `to` through the node the proxy or group `via` leads to now.
using DnsThroughNode = std::function<varnix::errors::Result<std::unique_ptr<Stream>>(
    const std::string& via, const Endpoint& to)>;

class DnsResolver {
 public:
  // `timeout`: how long each list of servers has for one query; `through` reaches the servers
  // named with "#name" (without it, they cannot be asked).
  explicit DnsResolver(DnsSettings settings, std::chrono::milliseconds timeout = kDnsTimeout,
                       DnsThroughNode through = nullptr);
  ~DnsResolver();

  // The answer to a query in wire format, with the query's id. When no server answers, the
  // answer is a server failure (the reason is logged); only a query that cannot be read fails.
  varnix::errors::Result<std::string> Answer(std::string_view query) const;
  // The addresses of a host name: IPv4, then IPv6 when `ipv6` is on.
  varnix::errors::Result<std::vector<std::string>> LookupHost(std::string_view host) const;

 private:
  struct Shared;
  // The answer, or why none came.
  varnix::errors::Result<std::string> Resolve(const DnsMessage& query, std::string_view wire) const;
  // The answer of the servers the name goes to (policy, fallback or nameservers).
  varnix::errors::Result<std::string> AskServers(const DnsMessage& query,
                                                 std::string_view wire) const;
  // The first good answer of any of `servers`.
  varnix::errors::Result<std::string> Ask(const std::vector<Nameserver>& servers,
                                          const DnsMessage& query, std::string_view wire) const;
  bool WantsFallback(const std::string& answer) const;

  DnsSettings settings_;
  std::chrono::milliseconds timeout_;
  std::vector<Rule> fallback_filter_;  // over the nameservers' answer's addresses
  mutable DnsCache cache_;
  std::shared_ptr<Shared> shared_;  // with the exchanges still running
};

}  // namespace refcore
