/*
 * Parses rule lines and finds the first rule that a connection meets. ParseRule splits a line into
 * fields, takes MATCH itself and gives the rest to MakeRule, which checks the payload and stores
 * it ready for comparing. The operands of AND, OR and NOT go through ParseOperands and
 * ParseCondition back to MakeRule, one level deeper. MatchRules builds one Matcher per connection
 * and asks it rule after rule, so the lower-cased host and the addresses found for it are shared
 * between them. Addresses are 16 bytes, IPv4 in its mapped form, so one comparison serves both
 * families.
 */
#include "rules.h"

#include <GeoIP.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <optional>

#include "rule_set.h"
#include "sockets.h"
#include "text/text.h"

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Quote;
using Address = std::array<std::uint8_t, 16>;

// Logical rules nest; a hostile profile must not nest them deep enough to exhaust the stack.
constexpr int kMaxRuleDepth = 8;

// Debian's geoip-database.
constexpr const char* kCountryDatabase = "/usr/share/GeoIP/GeoIP.dat";
constexpr const char* kCountryDatabase6 = "/usr/share/GeoIP/GeoIPv6.dat";

// The fields of a line between commas that are outside parentheses.
std::vector<std::string_view> SplitFields(std::string_view line) {
  // The result has at least one field, an empty one for an empty line, which is why ParseRule may
  // read the first without a test. "AND,((NETWORK,udp),(DST-PORT,443)),DIRECT" gives three fields,
  // as the inner commas stand at depth 1 or 2.
  std::vector<std::string_view> fields;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    char c = i < line.size() ? line[i] : ',';
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if ((c == ',' && depth <= 0) || i == line.size()) {  // the last field, even if unbalanced
      fields.push_back(Trim(line.substr(start, i - start)));
      start = i + 1;
    }
  }
  return fields;
}

// An IP literal as 16 bytes, IPv4 mapped into IPv6 (::ffff:a.b.c.d).
// Whether `text` may be an address at all: digits and dots, or hex digits and colons.
bool MayBeAddress(std::string_view text) {
  bool v6 = text.find(':') != std::string_view::npos;
  return !text.empty() && std::ranges::all_of(text, [v6](char c) {
    return (c >= '0' && c <= '9') || c == '.' ||
           (v6 && (c == ':' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  });
}

std::optional<Address> ParseAddress(std::string_view text) {
  // A name spares two full parses; the longest address is 45 characters.
  if (!MayBeAddress(text) || text.size() > 45) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view need not be. The buffer is zeroed and
  // one byte longer than the longest text let through, so a zero follows the copied characters.
  char terminated[46] = {};
  std::memcpy(terminated, text.data(), text.size());
  Address out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, terminated, &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  if (::inet_pton(AF_INET6, terminated, out.data()) == 1) return out;
  return std::nullopt;
}

bool IsMappedV4(const Address& address) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.data(), kPrefix, 12) == 0;
}

varnix::errors::Status ParseCidr(Rule& rule) {
  auto slash = rule.payload.find('/');
  auto address = ParseAddress(rule.payload.substr(0, slash));
  bool v4 = rule.payload.find(':') == std::string::npos;
  std::optional<int> bits;
  // Without a slash `bits` stays empty and the payload is refused, so a single address needs its
  // "/32" or "/128".
  if (slash != std::string::npos) {
    bits = varnix::text::ParseInteger(std::string_view(rule.payload).substr(slash + 1), 0,
                                      v4 ? 32 : 128);
  }
  if (!address || !bits) return Fail("bad " + rule.type + " payload " + Quote(rule.payload));
  rule.network = *address;
  rule.prefix_bits = v4 ? *bits + 96 : *bits;
  return {};
}

// "443", "8000-9000", or several of them joined by "/".
varnix::errors::Status ParsePorts(Rule& rule) {
  std::string_view rest = rule.payload;
  while (true) {
    auto part = rest.substr(0, rest.find('/'));
    auto dash = part.find('-');
    auto first = varnix::text::ParseInteger(part.substr(0, dash), 0, 65535);
    auto last = dash == std::string_view::npos
                    ? first
                    : varnix::text::ParseInteger(part.substr(dash + 1), 0, 65535);
    if (!first || !last || *first > *last) {
      return Fail("bad " + rule.type + " payload " + Quote(rule.payload));
    }
    // "443/8000-9000" adds {443, 443} and then {8000, 9000}; a single port is a range with equal
    // ends. A part as long as what is left was the last one.
    rule.ports.push_back({static_cast<std::uint16_t>(*first), static_cast<std::uint16_t>(*last)});
    if (part.size() == rest.size()) return {};
    rest.remove_prefix(part.size() + 1);
  }
}

varnix::errors::Result<Rule> ParseCondition(std::string_view text, int depth);

// "((RULE),(RULE),...)": the operands of AND, OR and NOT.
varnix::errors::Status ParseOperands(Rule& rule, int depth) {
  std::string_view list = rule.payload;
  if (list.size() < 2 || list.front() != '(' || list.back() != ')') {
    return Fail(rule.type + " needs a list of rules in parentheses");
  }
  // The outer parentheses come off first, so that the commas between operands are at depth 0. An
  // empty list "()" still gives one empty item and fails below, so a logical rule that parses has
  // at least one operand.
  for (auto item : SplitFields(list.substr(1, list.size() - 2))) {
    if (item.size() < 2 || item.front() != '(' || item.back() != ')') {
      return Fail(rule.type + ": " + Quote(item) + " is not a rule in parentheses");
    }
    auto operand = ParseCondition(item.substr(1, item.size() - 2), depth + 1);
    if (!operand) return std::unexpected(operand.error());
    rule.operands.push_back(std::move(*operand));
  }
  if (rule.kind == Rule::Kind::kNot && rule.operands.size() != 1) {
    return Fail("NOT takes exactly one rule");
  }
  return {};
}

// The rule of `type` over `payload`; `options` are the fields after the target.
varnix::errors::Result<Rule> MakeRule(std::string_view type, std::string_view payload,
                                      const std::vector<std::string_view>& options, int depth) {
  Rule rule{.type = std::string(type), .payload = std::string(payload)};
  if (payload.empty()) return Fail(rule.type + " has no payload");
  for (auto option : options) rule.no_resolve |= ToLower(option) == "no-resolve";
  static const std::vector<std::pair<std::string_view, Rule::Kind>> kKinds = {
      {"domain", Rule::Kind::kDomain},
      {"domain-suffix", Rule::Kind::kDomainSuffix},
      {"domain-keyword", Rule::Kind::kDomainKeyword},
      {"domain-regex", Rule::Kind::kDomainRegex},
      {"ip-cidr", Rule::Kind::kIpCidr},
      {"ip-cidr6", Rule::Kind::kIpCidr},
      {"src-ip-cidr", Rule::Kind::kSrcIpCidr},
      {"geoip", Rule::Kind::kGeoIp},
      {"dst-port", Rule::Kind::kDstPort},
      {"src-port", Rule::Kind::kSrcPort},
      {"network", Rule::Kind::kNetwork},
      {"and", Rule::Kind::kAnd},
      {"or", Rule::Kind::kOr},
      {"not", Rule::Kind::kNot},
      {"rule-set", Rule::Kind::kRuleSet},
      {"process-name", Rule::Kind::kProcessName},
      {"process-path", Rule::Kind::kProcessPath}};
  auto lower = ToLower(type);
  auto known = std::find_if(kKinds.begin(), kKinds.end(),
                            [&](const auto& entry) { return entry.first == lower; });
  // An unknown type is no error here: the rule comes back as kUnsupported, and ParseRules skips it
  // with a warning while AddEntry leaves it out. MATCH is not in the table, so inside a logical
  // rule it counts as unknown too.
  rule.kind = known == kKinds.end() ? Rule::Kind::kUnsupported : known->second;
  switch (rule.kind) {
    case Rule::Kind::kDomain:
    case Rule::Kind::kDomainSuffix:
    case Rule::Kind::kDomainKeyword:
    case Rule::Kind::kGeoIp:
      // The matcher compares a host in lower case and CountryOf returns lower case, so the payload
      // must be in lower case too.
      rule.payload = ToLower(rule.payload);
      break;
    case Rule::Kind::kDomainRegex: {
      RE2::Options settings;
      settings.set_log_errors(false);
      // The pattern is compiled once, here, and shared by copies of the rule, as an RE2 object
      // cannot be copied. Its text keeps its case, since lowering it would turn \D into \d.
      auto pattern = std::make_shared<const RE2>(rule.payload, settings);
      if (!pattern->ok()) {
        return Fail("bad DOMAIN-REGEX " + Quote(rule.payload) + ": " + pattern->error());
      }
      rule.pattern = std::move(pattern);
      break;
    }
    case Rule::Kind::kIpCidr:
    case Rule::Kind::kSrcIpCidr:
      if (auto ok = ParseCidr(rule); !ok) return std::unexpected(ok.error());
      break;
    case Rule::Kind::kDstPort:
    case Rule::Kind::kSrcPort:
      if (auto ok = ParsePorts(rule); !ok) return std::unexpected(ok.error());
      break;
    case Rule::Kind::kNetwork: {
      auto network = ToLower(rule.payload);
      if (network != "tcp" && network != "udp") {
        return Fail("NETWORK is tcp or udp, not " + Quote(rule.payload));
      }
      rule.protocol = network == "tcp" ? Network::kTcp : Network::kUdp;
      break;
    }
    case Rule::Kind::kAnd:
    case Rule::Kind::kOr:
    case Rule::Kind::kNot:
      // Tested before the operands are read, so the recursion stops here. The outermost rule has
      // depth 0, which allows logical rules eight deep, at depths 0 to 7.
      if (depth >= kMaxRuleDepth) return Fail("logical rules nested too deep");
      if (auto ok = ParseOperands(rule, depth); !ok) return std::unexpected(ok.error());
      // A rule built on a type this core does not know cannot be decided: it is not either.
      if (std::any_of(rule.operands.begin(), rule.operands.end(), [](const Rule& operand) {
            return operand.kind == Rule::Kind::kUnsupported;
          })) {
        rule.kind = Rule::Kind::kUnsupported;
      }
      break;
    case Rule::Kind::kRuleSet:
    case Rule::Kind::kProcessName:  // programs' names are compared as written
    case Rule::Kind::kProcessPath:
    case Rule::Kind::kMatch:
    case Rule::Kind::kUnsupported:
      break;
  }
  return rule;
}

// "TYPE,PAYLOAD[,OPTION...]" inside a logical rule.
varnix::errors::Result<Rule> ParseCondition(std::string_view text, int depth) {
  auto fields = SplitFields(text);
  if (fields.size() < 2) return Fail("bad rule " + Quote(text));
  return MakeRule(fields[0], fields[1], {fields.begin() + 2, fields.end()}, depth);
}

bool InNetwork(const Rule& rule, const Address& address) {
  for (int bit = 0; bit < rule.prefix_bits; ++bit) {
    int mask = 0x80 >> (bit % 8);
    if ((rule.network[bit / 8] & mask) != (address[bit / 8] & mask)) return false;
  }
  return true;
}

bool InPorts(const std::vector<PortRange>& ranges, std::uint16_t port) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const PortRange& range) {
    return range.first <= port && port <= range.last;
  });
}

// The addresses of a name, found as the core finds every name (sockets.h).
std::vector<Address> Resolve(const std::string& host) {
  std::vector<Address> out;
  auto found = LookupAddresses(host, 0, SOCK_STREAM);
  // A failed lookup gives an empty list, so an IP rule then simply does not match.
  if (!found) return out;
  for (const auto& address : *found) {
    if (auto parsed = ParseAddress(AddressText(address.get()).first)) out.push_back(*parsed);
  }
  return out;
}

// Loopback, private, shared and link-local addresses: GEOIP's "LAN".
bool IsLocal(const Address& address) {
  // Built on the first call and kept. Going through ParseCidr gives these networks the same mapped
  // form and prefix counts as a profile's own.
  static const std::vector<Rule> kLocal = [] {
    std::vector<Rule> networks;
    for (const char* cidr :
         {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10",
          "169.254.0.0/16", "::1/128", "fc00::/7", "fe80::/10"}) {
      Rule network{.type = "IP-CIDR", .payload = cidr};
      (void)ParseCidr(network);
      networks.push_back(network);
    }
    return networks;
  }();
  return std::any_of(kLocal.begin(), kLocal.end(),
                     [&](const Rule& network) { return InNetwork(network, address); });
}

// Debian's country database, opened once for the life of the process.
class CountryDatabase {
 public:
  static const CountryDatabase& Get() {
    static const CountryDatabase database;
    return database;
  }
  ~CountryDatabase() {
    if (v4_) GeoIP_delete(v4_);
    if (v6_) GeoIP_delete(v6_);
  }
  CountryDatabase(const CountryDatabase&) = delete;
  CountryDatabase& operator=(const CountryDatabase&) = delete;

  std::string Problem() const {
    return v4_ && v6_ ? ""
                      : "the country database " + std::string(kCountryDatabase) +
                            " (and its IPv6 part) could not be read";
  }

  // The lower-case country code of an address; empty when the database does not know it.
  std::string CountryOf(const Address& address) const {
    GeoIPLookup lookup{};
    const char* code = nullptr;
    if (IsMappedV4(address) && v4_) {
      unsigned long number = static_cast<unsigned long>(address[12]) << 24 |
                             static_cast<unsigned long>(address[13]) << 16 |
                             static_cast<unsigned long>(address[14]) << 8 | address[15];
      code = GeoIP_country_code_by_ipnum_gl(v4_, number, &lookup);
    } else if (!IsMappedV4(address) && v6_) {
      geoipv6_t raw{};
      std::memcpy(&raw, address.data(), 16);
      code = GeoIP_country_code_by_ipnum_v6_gl(v6_, raw, &lookup);
    }
    return code ? ToLower(code) : "";
  }

 private:
  // GeoIP_open returns null when it cannot open a file, which the other methods test for.
  // GEOIP_MEMORY_CACHE loads the file into memory, so a lookup does not read the disk.
  CountryDatabase()
      : v4_(GeoIP_open(kCountryDatabase, GEOIP_MEMORY_CACHE | GEOIP_SILENCE)),
        v6_(GeoIP_open(kCountryDatabase6, GEOIP_MEMORY_CACHE | GEOIP_SILENCE)) {}
  GeoIP* v4_;
  GeoIP* v6_;
};

bool HasUpperCase(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Whether `host` is `name` or a name under it.
bool IsNameOrBelow(std::string_view host, std::string_view name) {
  // The dot test keeps "notexample.com" out of "example.com": the ends are alike, but the
  // character before is "t". The size test comes first, since with equal lengths there is no such
  // character.
  return host.ends_with(name) &&
         (host.size() == name.size() || host[host.size() - name.size() - 1] == '.');
}

// Decides rules for one connection; the destination name is resolved at most once, when the
// first rule that needs its addresses asks.
class Matcher {
 public:
  // Members are set in the order they are declared, and it matters: `host_` may view `lowered_`,
  // and `literal_` is parsed from `host_`. A host without capitals is viewed in place, not copied,
  // so the connection must outlive the matcher.
  explicit Matcher(const Metadata& connection)
      : connection_(connection),
        lowered_(HasUpperCase(connection.host) ? ToLower(connection.host) : std::string()),
        host_(lowered_.empty() ? std::string_view(connection.host) : lowered_),
        literal_(ParseAddress(host_)),
        source_(ParseAddress(connection.source_ip)) {}
  // `host_` may point into the matcher's own `lowered_`.
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // Domain rules look at names only, so a literal destination meets none of them, not even a
  // DOMAIN rule with the same text. False also stands for what was not looked up, such as a name
  // under no-resolve, and a NOT around it turns that into true.
  bool Matches(const Rule& rule) {
    switch (rule.kind) {
      case Rule::Kind::kDomain:
        return !literal_ && host_ == rule.payload;
      case Rule::Kind::kDomainSuffix:
        return !literal_ && IsNameOrBelow(host_, rule.payload);
      case Rule::Kind::kDomainKeyword:
        return !literal_ && host_.find(rule.payload) != std::string::npos;
      case Rule::Kind::kDomainRegex:
        return !literal_ && RE2::PartialMatch(host_, *rule.pattern);
      case Rule::Kind::kIpCidr:
        return AnyAddress(rule, [&](const Address& a) { return InNetwork(rule, a); });
      case Rule::Kind::kGeoIp:
        return AnyAddress(rule, [&](const Address& a) {
          return rule.payload == "lan" ? IsLocal(a)
                                       : CountryDatabase::Get().CountryOf(a) == rule.payload;
        });
      case Rule::Kind::kSrcIpCidr:
        return source_ && InNetwork(rule, *source_);
      case Rule::Kind::kDstPort:
        return InPorts(rule.ports, connection_.port);
      case Rule::Kind::kSrcPort:
        return connection_.source_port != 0 && InPorts(rule.ports, connection_.source_port);
      case Rule::Kind::kNetwork:
        return connection_.network == rule.protocol;
      case Rule::Kind::kAnd:
        // Stops at the first operand that fails, so a cheap test placed before an IP rule can
        // spare the name lookup.
        return std::all_of(rule.operands.begin(), rule.operands.end(),
                           [&](const Rule& operand) { return Matches(operand); });
      case Rule::Kind::kOr:
        return std::any_of(rule.operands.begin(), rule.operands.end(),
                           [&](const Rule& operand) { return Matches(operand); });
      case Rule::Kind::kNot:
        return !Matches(rule.operands.front());
      case Rule::Kind::kRuleSet:
        return rule.set && InSet(rule, *rule.set);
      case Rule::Kind::kProcessName:
        return connection_.process_name == rule.payload;
      case Rule::Kind::kProcessPath:
        return connection_.process_path == rule.payload;
      case Rule::Kind::kMatch:
        return true;
      case Rule::Kind::kUnsupported:
        return false;
    }
    return false;
  }

 private:
  // An IP rule meets a literal destination directly, a name through its addresses.
  bool AnyAddress(const Rule& rule, const std::function<bool(const Address&)>& test) {
    if (literal_) return test(*literal_);
    if (rule.no_resolve) return false;
    // The result is kept even when it is empty, so a name that does not resolve is looked up once
    // per connection, not once per rule.
    if (!resolved_) resolved_ = Resolve(std::string(host_));
    return std::any_of(resolved_->begin(), resolved_->end(), test);
  }

  bool InSet(const Rule& rule, const RuleSet& set) {
    auto content = set.Content();
    switch (set.behavior()) {
      case RuleSet::Behavior::kDomain:
        return !literal_ && InDomainSet(*content, host_);
      case RuleSet::Behavior::kIpCidr:
        // The RULE-SET rule itself is passed on, so its own no-resolve governs the whole set of
        // networks. Entries of a classical set go through Matches instead and each follow their
        // own.
        return AnyAddress(rule, [&](const Address& address) {
          return std::ranges::any_of(
              content->rules, [&](const Rule& network) { return InNetwork(network, address); });
        });
      case RuleSet::Behavior::kClassical:
        return std::ranges::any_of(content->rules,
                                   [&](const Rule& entry) { return Matches(entry); });
    }
    return false;
  }

  const Metadata& connection_;
  std::string lowered_;    // the host in lower case, where it had capitals
  std::string_view host_;  // the host in lower case
  std::optional<Address> literal_;
  std::optional<Address> source_;
  std::optional<std::vector<Address>> resolved_;
};

}  // namespace

std::string_view Trim(std::string_view text) {
  // isspace is undefined for most negative values, which is what bytes above 0x7f are where char
  // is signed, hence the cast. The result is a view into the caller's text.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    // Changes A to Z alone, whatever the locale, so the bytes of UTF-8 names stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

varnix::errors::Result<Rule> ParseRule(std::string_view line) {
  auto fields = SplitFields(line);
  // MATCH has no payload, so its target is the second field, where other types have it third. It
  // must be split off before the test for three fields.
  if (ToLower(fields[0]) == "match") {
    if (fields.size() != 2 || fields[1].empty()) return Fail("bad rule " + Quote(line));
    return Rule{.kind = Rule::Kind::kMatch,
                .type = std::string(fields[0]),
                .target = std::string(fields[1])};
  }
  if (fields.size() < 3 || fields[0].empty() || fields[2].empty()) {
    return Fail("bad rule " + Quote(line));
  }
  auto rule = MakeRule(fields[0], fields[1], {fields.begin() + 3, fields.end()}, 0);
  if (!rule) return Fail("rule " + Quote(line) + ": " + rule.error().Text());
  rule->target = std::string(fields[2]);
  return rule;
}

// The first match wins, so the order of the rules decides. The pointer goes into `rules` and lasts
// as long as that vector is left alone; null means that no rule matched.
const Rule* MatchRules(const std::vector<Rule>& rules, const Metadata& connection) {
  Matcher matcher(connection);
  for (const auto& rule : rules) {
    if (matcher.Matches(rule)) return &rule;
  }
  return nullptr;
}

std::string CountryDatabaseProblem() {
  return CountryDatabase::Get().Problem();
}

bool NeedsProcess(const Rule& rule) {
  // Operands are searched as well, so a PROCESS-NAME inside a NOT or an AND is found.
  return rule.kind == Rule::Kind::kProcessName || rule.kind == Rule::Kind::kProcessPath ||
         std::ranges::any_of(rule.operands, NeedsProcess);
}

}  // namespace refcore
