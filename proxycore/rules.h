// Routing rules: what a connection is matched on, and the first rule of a profile that matches.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace re2 {
class RE2;
}

namespace refcore {

class RuleSet;

enum class Network { kTcp, kUdp };

// What rules look at: the destination, and where the connection came from when that is known.
struct Metadata {
  std::string host;  // a name or an IP literal
  std::uint16_t port = 0;
  Network network = Network::kTcp;
  std::string source_ip;  // empty when not known
  std::uint16_t source_port = 0;
  // The program the connection comes from, when a rule asks and it can be found.
  std::string process_name;
  std::string process_path;
};

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};

struct Rule {
  enum class Kind {
    kDomain,
    kDomainSuffix,
    kDomainKeyword,
    kDomainRegex,
    kIpCidr,     // IP-CIDR and IP-CIDR6
    kSrcIpCidr,  // SRC-IP-CIDR
    kGeoIp,
    kDstPort,
    kSrcPort,
    kNetwork,
    kProcessName,
    kProcessPath,
    kAnd,
    kOr,
    kNot,
    kRuleSet,  // RULE-SET: the set of a rule provider, named by the payload
    kMatch,
    kUnsupported,  // a type this core does not know: loaded, never matched
  };
  Kind kind = Kind::kMatch;
  std::string type;     // as written, e.g. "DOMAIN-SUFFIX"
  std::string payload;  // as written, e.g. "example.com"; lower case for names and countries
  std::string target;   // a proxy or group name
  bool no_resolve = false;
  // IP-CIDR and SRC-IP-CIDR: the network as 16 bytes (IPv4 mapped into IPv6) and its prefix
  // length over them.
  std::array<std::uint8_t, 16> network{};
  int prefix_bits = 0;
  std::vector<PortRange> ports;             // DST-PORT, SRC-PORT
  Network protocol = Network::kTcp;         // NETWORK
  std::shared_ptr<const re2::RE2> pattern;  // DOMAIN-REGEX
  std::vector<Rule> operands;               // AND, OR, NOT
  std::shared_ptr<RuleSet> set;             // RULE-SET, once the profile links its provider
};

// ASCII lower case: host names, rule and node types compare without regard to case.
std::string ToLower(std::string_view text);
// Without the white space around it.
std::string_view Trim(std::string_view text);

// "TYPE,PAYLOAD,TARGET[,no-resolve]", "MATCH,TARGET", or a logical rule such as
// "AND,((DOMAIN,a.test),(NETWORK,udp)),TARGET". A malformed rule fails; a well-formed rule of a
// type this core does not know is a kUnsupported rule.
varnix::errors::Result<Rule> ParseRule(std::string_view line);

// The first rule that matches; null when none does. A name meets IP rules (IP-CIDR, GEOIP)
// through its resolved addresses unless the rule says no-resolve.
const Rule* MatchRules(const std::vector<Rule>& rules, const Metadata& connection);

// The country database GEOIP rules read; empty when it is there.
std::string CountryDatabaseProblem();

// Whether a rule asks which program a connection comes from (PROCESS-NAME, PROCESS-PATH).
bool NeedsProcess(const Rule& rule);

}  // namespace refcore
