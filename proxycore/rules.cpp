#include "rules.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>

namespace refcore {
namespace {

using varnix::errors::Fail;
using Address = std::array<std::uint8_t, 16>;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    auto comma = line.find(',');
    fields.push_back(Trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) return fields;
    line.remove_prefix(comma + 1);
  }
}

// An IP literal as 16 bytes, IPv4 mapped into IPv6 (::ffff:a.b.c.d).
std::optional<Address> ParseAddress(const std::string& text) {
  Address out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  if (::inet_pton(AF_INET6, text.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

varnix::errors::Status ParseCidr(Rule& rule) {
  auto slash = rule.payload.find('/');
  auto address = ParseAddress(rule.payload.substr(0, slash));
  int bits = -1;
  if (slash != std::string::npos) {
    auto digits = std::string_view(rule.payload).substr(slash + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (ec != std::errc() || end != digits.data() + digits.size()) bits = -1;
  }
  bool v4 = rule.payload.find(':') == std::string::npos;
  int max_bits = v4 ? 32 : 128;
  if (!address || bits < 0 || bits > max_bits) {
    return Fail("bad IP-CIDR payload " + varnix::errors::Quote(rule.payload));
  }
  rule.network = *address;
  rule.prefix_bits = v4 ? bits + 96 : bits;
  return {};
}

bool InNetwork(const Rule& rule, const Address& address) {
  for (int bit = 0; bit < rule.prefix_bits; ++bit) {
    int mask = 0x80 >> (bit % 8);
    if ((rule.network[bit / 8] & mask) != (address[bit / 8] & mask)) return false;
  }
  return true;
}

std::vector<Address> Resolve(const std::string& host) {
  std::vector<Address> out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (auto* ai = list; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw =
        ai->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (::inet_ntop(ai->ai_family, raw, text, sizeof text)) {
      if (auto address = ParseAddress(text)) out.push_back(*address);
    }
  }
  ::freeaddrinfo(list);
  return out;
}

bool DomainMatches(const Rule& rule, const std::string& host) {
  switch (rule.kind) {
    case Rule::Kind::kDomain:
      return host == rule.payload;
    case Rule::Kind::kDomainSuffix:
      return host == rule.payload || host.ends_with("." + rule.payload);
    case Rule::Kind::kDomainKeyword:
      return host.find(rule.payload) != std::string::npos;
    default:
      return false;
  }
}

}  // namespace

std::string ToLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

varnix::errors::Result<Rule> ParseRule(std::string_view line) {
  auto fields = SplitFields(line);
  Rule rule;
  rule.type = std::string(fields[0]);
  std::string type = ToLower(fields[0]);
  if (type == "match") {
    if (fields.size() != 2 || fields[1].empty())
      return Fail("bad rule " + varnix::errors::Quote(line));
    rule.target = std::string(fields[1]);
    return rule;
  }
  if (fields.size() < 3 || fields.size() > 4 || fields[1].empty() || fields[2].empty()) {
    return Fail("bad rule " + varnix::errors::Quote(line));
  }
  rule.payload = std::string(fields[1]);
  rule.target = std::string(fields[2]);
  rule.no_resolve = fields.size() == 4 && ToLower(fields[3]) == "no-resolve";
  if (type == "domain") {
    rule.kind = Rule::Kind::kDomain;
  } else if (type == "domain-suffix") {
    rule.kind = Rule::Kind::kDomainSuffix;
  } else if (type == "domain-keyword") {
    rule.kind = Rule::Kind::kDomainKeyword;
  } else if (type == "ip-cidr" || type == "ip-cidr6") {
    rule.kind = Rule::Kind::kIpCidr;
    if (auto ok = ParseCidr(rule); !ok) return std::unexpected(ok.error());
  } else {
    return Fail("unsupported rule type " + varnix::errors::Quote(fields[0]));
  }
  if (rule.kind != Rule::Kind::kIpCidr) rule.payload = ToLower(rule.payload);
  return rule;
}

const Rule* MatchRules(const std::vector<Rule>& rules, const std::string& raw_host) {
  std::string host = ToLower(raw_host);
  auto literal = ParseAddress(host);
  std::optional<std::vector<Address>> resolved;  // looked up once, when an IP rule first needs it
  for (const auto& rule : rules) {
    if (rule.kind == Rule::Kind::kMatch) return &rule;
    if (rule.kind != Rule::Kind::kIpCidr) {
      if (!literal && DomainMatches(rule, host)) return &rule;
      continue;
    }
    if (literal) {
      if (InNetwork(rule, *literal)) return &rule;
      continue;
    }
    if (rule.no_resolve) continue;
    if (!resolved) resolved = Resolve(host);
    if (std::any_of(resolved->begin(), resolved->end(),
                    [&](const Address& a) { return InNetwork(rule, a); })) {
      return &rule;
    }
  }
  return nullptr;
}

}  // namespace refcore
