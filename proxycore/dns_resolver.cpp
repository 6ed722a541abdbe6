/*
 * Answers DNS queries and host lookups from the profile's own entries, a cache and lists of
 * servers. Answer and LookupHost both go through Resolve, which turns to AskServers only when
 * nothing local settles the question; Ask then races one list in Shared::FirstAnswer. The parsed
 * query travels beside its wire text, the one to match replies against and the other to send. What
 * the racing exchanges need sits in Shared, apart from the resolver, because losers of a race can
 * outlast it.
 */
#include "dns_resolver.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "dns/workers.h"
#include "dns_upstream.h"
#include "sockets.h"

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Quote;
using varnix::errors::Result;

using Clock = std::chrono::steady_clock;

// Answers from `hosts` live this long, as other Clash-family cores give them.
constexpr std::uint32_t kHostsTtl = 10;
// How long a server's address found through the default nameservers is kept, at most.
constexpr std::chrono::seconds kMaxServerAddressAge{600};
// The exchanges of one list still running are waited for this long past its deadline, at most.
constexpr std::chrono::milliseconds kGrace{200};

std::uint16_t RandomId() {
  return static_cast<std::uint16_t>(::arc4random_uniform(0x10000));
}

// Only for the log: a type such as 15 reads "type 15".
std::string TypeName(std::uint16_t type) {
  return type == kDnsTypeA ? "A" : type == kDnsTypeAaaa ? "AAAA" : "type " + std::to_string(type);
}

// An answer that goes to the asker: readable, a response to the same question, and neither a
// server failure nor a refusal.
Result<DnsMessage> CheckAnswer(std::string_view answer, const DnsMessage& query) {
  auto message = ReadDnsMessage(answer);
  if (!message) return std::unexpected(message.error());
  // The id alone could match by chance, so the reply must repeat the question too.
  if (!message->response || message->id != query.id || message->question != query.question) {
    return Fail("the answer is not for the query");
  }
  // Other codes pass, a name error among them: that a name does not exist is an answer the asker
  // needs.
  if (message->rcode == kDnsServerFailure || message->rcode == kDnsRefused) {
    return Fail(message->rcode == kDnsRefused ? "refused" : "server failure");
  }
  return message;
}

// Only these questions use hosts, the cache and the fallback filter, which all deal in addresses.
bool IsAddressQuery(const DnsQuestion& question) {
  return question.klass == kDnsClassIn &&
         (question.type == kDnsTypeA || question.type == kDnsTypeAaaa);
}

// A host name the resolver can ask for: labels of 1 to 63 letters, 253 in all.
bool IsHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (++label > 63 || static_cast<unsigned char>(c) <= ' ') {
      return false;
    }
  }
  // Zero here means the name ended in a dot; LookupHost takes one such dot off beforehand.
  return label > 0;
}

// Of the entries whose pattern matches `name`, the exact one, else the longest pattern.
template <class Entry>
const Entry* MostSpecific(const std::vector<Entry>& entries, const std::string& name) {
  const Entry* best = nullptr;
  for (const auto& entry : entries) {
    if (!DomainPatternMatches(entry.pattern, name)) continue;
    if (entry.pattern == name) return &entry;
    // Length is that of the pattern's text: for "x.a.test", "+.a.test" (8) beats "+.test" (6). Of
    // equal lengths the earlier entry stays.
    if (!best || entry.pattern.size() > best->pattern.size()) best = &entry;
  }
  return best;
}

}  // namespace

// What the exchanges on the workers use, kept alive by them when the resolver goes first.
struct DnsResolver::Shared : std::enable_shared_from_this<Shared> {
  std::vector<Nameserver> default_nameservers;
  DnsThroughNode through;
  // Guards `server_addresses` alone; the two fields above are set in the resolver's constructor,
  // before any exchange runs.
  std::mutex mutex;
  std::map<std::string, std::pair<std::string, Clock::time_point>> server_addresses;

  // The address of a server's host: itself, or what the default nameservers say (IPv4 first).
  Result<std::string> AddressOf(const Nameserver& server, DnsDeadline deadline) {
    if (IsIpLiteral(server.host)) return server.host;
    if (!IsHostName(server.host)) return Fail(Quote(server.host) + " is not a host name");
    {
      // The lock covers the map and not the exchange below, so two workers may look up one host at
      // once; the later result then overwrites the earlier.
      std::lock_guard lock(mutex);
      auto known = server_addresses.find(server.host);
      if (known != server_addresses.end() && Clock::now() < known->second.second) {
        return known->second.first;
      }
    }
    std::string problem;
    for (auto type : {kDnsTypeA, kDnsTypeAaaa}) {
      auto wire = MakeDnsQuery(RandomId(), server.host, type);
      // This leads back through Exchange to AddressOf, but no deeper: CheckEnabled lets only
      // addresses stand as default nameservers, and those return at the top. The caller's deadline
      // is passed on, so finding a server uses up part of the time for asking it.
      auto answer = FirstAnswer(default_nameservers, *ReadDnsMessage(wire), wire, deadline);
      auto message = answer ? ReadDnsMessage(*answer) : std::unexpected(answer.error());
      if (message && !message->addresses.empty()) {
        // A time to live of 900 s is cut to 600; one of 0 serves this call and has run out by the
        // next.
        auto age = std::min<std::chrono::seconds>(std::chrono::seconds(message->ttl),
                                                  kMaxServerAddressAge);
        std::lock_guard lock(mutex);
        server_addresses[server.host] = {message->addresses.front(), Clock::now() + age};
        return message->addresses.front();
      }
      // A readable answer without addresses leaves `problem` as it is, so the error ends with the
      // last exchange that failed, if one did.
      if (!message) problem = ": " + message.error().Text();
    }
    return Fail("the default nameservers gave no address for " + Quote(server.host) + problem);
  }

  // One exchange with one server, directly or through the node its "#name" leads to.
  Result<std::string> Exchange(const Nameserver& server, std::string_view query,
                               DnsDeadline deadline) {
    // The node gets the host as written, without AddressOf. Opening the stream takes no deadline
    // from here; the wait in FirstAnswer is what bounds the asker's time.
    if (!server.via.empty()) {
      auto stream = through ? through(server.via, {.host = server.host, .port = server.port})
                            : Fail("no node to go through");
      if (!stream) return Fail(server.text + ": " + stream.error().Text());
      return ExchangeThrough(server, std::move(*stream), query, deadline);
    }
    auto address = AddressOf(server, deadline);
    if (!address) return Fail(server.text + ": " + address.error().Text());
    return ExchangeWith(server, *address, query, deadline);
  }

  // Asks every server at once; the first good answer, with the query's id.
  Result<std::string> FirstAnswer(const std::vector<Nameserver>& servers, const DnsMessage& query,
                                  std::string_view wire, DnsDeadline deadline) {
    // Each exchange carries an id of its own; the asker gets its own back.
    auto expected = query;
    expected.id = RandomId();
    auto sent = WithDnsId(std::string(wire), expected.id);
    std::vector<std::function<Result<std::string>()>> attempts;
    for (const auto& server : servers) {
      // The server and the texts are copied in, since the list and the caller's buffers may be
      // gone while a losing attempt still runs.
      attempts.emplace_back(
          [server, sent, expected, deadline, self = shared_from_this()]() -> Result<std::string> {
            auto answer = self->Exchange(server, sent, deadline);
            if (!answer) return answer;
            // Checked inside the attempt, so that a refusal or a reply to another question counts
            // as a failure and the race goes on with the other servers.
            if (auto checked = CheckAnswer(*answer, expected); !checked) {
              return Fail(server.text + ": " + checked.error().Text());
            }
            return answer;
          });
    }
    // The extra time lets an exchange that runs into its own deadline still report why: with 5000
    // ms for the list, the race ends after 5200 ms at the latest.
    auto raced = varnix::dns::FirstSuccess(std::move(attempts), deadline + kGrace);
    if (raced.success) return WithDnsId(*raced.success, query.id);
    if (raced.unfinished > 0) raced.failures.push_back("i/o timeout");
    return Fail(fmt::format("no nameserver answered: {}", fmt::join(raced.failures, "; ")));
  }
};

DnsResolver::DnsResolver(DnsSettings settings, std::chrono::milliseconds timeout,
                         DnsThroughNode through)
    : settings_(std::move(settings)), timeout_(timeout), shared_(std::make_shared<Shared>()) {
  shared_->default_nameservers = settings_.default_nameservers;
  shared_->through = std::move(through);
  // localhost is this machine's unless the profile says otherwise, as the system has it.
  if (!MostSpecific(settings_.hosts, "localhost")) {
    settings_.hosts.push_back({"localhost", {"127.0.0.1", "::1"}});
  }
  // The filter is made of ordinary rules so that WantsFallback can use MatchRules. Their target,
  // "fallback", is not read; what counts is whether a rule matched.
  for (const auto& network : settings_.fallback_ipcidr) {
    if (auto rule = ParseRule("IP-CIDR," + network + ",fallback")) {
      fallback_filter_.push_back(*rule);
    }
  }
  if (settings_.fallback_geoip) {
    // With the code "cn" this reads AND,((NOT,((GEOIP,LAN))),(NOT,((GEOIP,cn)))),fallback: an
    // address is caught only when it is neither local nor of that code.
    auto rule = ParseRule("AND,((NOT,((GEOIP,LAN))),(NOT,((GEOIP," + settings_.fallback_geoip_code +
                          ")))),fallback");
    if (rule) fallback_filter_.push_back(*rule);
  }
}

DnsResolver::~DnsResolver() = default;

Result<std::string> DnsResolver::Answer(std::string_view wire) const {
  auto query = ReadDnsMessage(wire);
  if (!query) return std::unexpected(query.error());
  // An error, not a server failure, so the DNS listener sends nothing back to a message that is
  // itself a response.
  if (query->response) return Fail("dns: not a query");
  auto answer = Resolve(*query, wire);
  if (answer) return answer;
  spdlog::warn("dns: {} {}: {}", query->question.name, TypeName(query->question.type),
               answer.error().Text());
  // A reply saying so spares the asker from waiting out its own timeout.
  return MakeDnsAnswer(*query, kDnsServerFailure);
}

// The two types are asked one after the other, each with a fresh timeout, so with `ipv6` on and
// silent servers a lookup at 5 s a list takes about 10 s.
Result<std::vector<std::string>> DnsResolver::LookupHost(std::string_view host) const {
  auto name = ToLower(host.ends_with('.') ? host.substr(0, host.size() - 1) : host);
  if (IsIpLiteral(name)) return std::vector<std::string>{name};
  if (!IsHostName(name)) return Fail("lookup " + Quote(host) + ": not a host name");
  std::vector<std::string> addresses;
  std::string problem = "no such host";
  for (auto type : {kDnsTypeA, kDnsTypeAaaa}) {
    if (type == kDnsTypeAaaa && !settings_.ipv6) break;
    auto wire = MakeDnsQuery(RandomId(), name, type);
    auto query = ReadDnsMessage(wire);
    auto answer = Resolve(*query, wire);
    if (!answer) {
      problem = answer.error().Text();
      // One type's failure does not end the lookup: addresses of the other are still returned, and
      // `problem` is shown only when neither gave one.
      continue;
    }
    auto message = ReadDnsMessage(*answer);
    if (!message) continue;  // answers reaching here were read once already
    // A name error leaves `problem` alone, so the text stays "no such host" unless the other type
    // failed before it.
    if (message->rcode != kDnsNoError && message->rcode != kDnsNameError) {
      problem = "the nameserver answered with code " + std::to_string(message->rcode);
    }
    addresses.insert(addresses.end(), message->addresses.begin(), message->addresses.end());
  }
  if (addresses.empty()) return Fail("lookup " + name + ": " + problem);
  return addresses;
}

Result<std::string> DnsResolver::Resolve(const DnsMessage& query, std::string_view wire) const {
  if (!IsAddressQuery(query.question)) return AskServers(query, wire);
  // An empty success and not a name error, which would tell the asker that the name has no IPv4
  // address either.
  if (query.question.type == kDnsTypeAaaa && !settings_.ipv6) {
    return MakeDnsAnswer(query, kDnsNoError);
  }
  // A matching entry settles the question whatever family its addresses are; servers are not asked
  // for a family it lacks.
  if (const auto* hosts = MostSpecific(settings_.hosts, query.question.name)) {
    return MakeDnsAnswer(query, kDnsNoError, hosts->addresses, kHostsTtl);
  }
  if (auto kept = cache_.Find(query, Clock::now())) return *kept;
  auto answer = AskServers(query, wire);
  // What is kept is the final answer, after any turn to the fallback, so a later hit skips that
  // choice too.
  if (answer) cache_.Keep(query, *answer, Clock::now());
  return answer;
}

Result<std::string> DnsResolver::AskServers(const DnsMessage& query, std::string_view wire) const {
  const auto& question = query.question;
  if (const auto* policy = MostSpecific(settings_.policy, question.name)) {
    // A matching policy is final: when its servers fail, the nameservers are not tried.
    return Ask(policy->servers, query, wire);
  }
  const auto& fallback = settings_.fallback;
  bool fallback_name = std::ranges::any_of(settings_.fallback_domain, [&](const auto& pattern) {
    return DomainPatternMatches(pattern, question.name);
  });
  if (!fallback.empty() && fallback_name) return Ask(fallback, query, wire);
  auto answer = Ask(settings_.nameservers, query, wire);
  // Only a good answer is weighed against the filter. When the nameservers fail, their error is
  // returned and the fallback is not asked.
  if (answer && !fallback.empty() && IsAddressQuery(question) && WantsFallback(*answer)) {
    return Ask(fallback, query, wire);
  }
  return answer;
}

bool DnsResolver::WantsFallback(const std::string& answer) const {
  auto message = ReadDnsMessage(answer);
  if (!message) return false;
  // One caught address among several is enough; an answer with none stands as it is.
  return std::ranges::any_of(message->addresses, [&](const std::string& address) {
    return MatchRules(fallback_filter_, {.host = address}) != nullptr;
  });
}

Result<std::string> DnsResolver::Ask(const std::vector<Nameserver>& servers,
                                     const DnsMessage& query, std::string_view wire) const {
  // The deadline starts here, per list: nameservers that answer after 3 s still leave the fallback
  // its full 5 s.
  return shared_->FirstAnswer(servers, query, wire, Clock::now() + timeout_);
}

}  // namespace refcore
