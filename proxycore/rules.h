// Routing rules: DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, IP-CIDR (and IP-CIDR6), MATCH.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace refcore {

struct Rule {
  enum class Kind { kDomain, kDomainSuffix, kDomainKeyword, kIpCidr, kMatch };
  Kind kind = Kind::kMatch;
  std::string type;     // as written, e.g. "DOMAIN-SUFFIX"
  std::string payload;  // as written, e.g. "example.com"
  std::string target;   // a proxy or group name
  bool no_resolve = false;
  // IP-CIDR only: the network as 16 bytes (IPv4 mapped into IPv6) and the prefix length over them.
  std::array<std::uint8_t, 16> network{};
  int prefix_bits = 0;
};

// ASCII lower case: host names, rule and node types compare without regard to case.
std::string ToLower(std::string_view text);

// "TYPE,PAYLOAD,TARGET[,no-resolve]" or "MATCH,TARGET".
varnix::errors::Result<Rule> ParseRule(std::string_view line);

// The first rule that matches a destination host (a name or an IP literal); null when none does.
// A name meets an IP-CIDR rule through its resolved addresses unless the rule says no-resolve.
const Rule* MatchRules(const std::vector<Rule>& rules, const std::string& host);

}  // namespace refcore
