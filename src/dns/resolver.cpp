/*
 * Turns SRV and TXT lookups into c-ares searches, and host lookups into c-ares queries or, without
 * a dialer, a getaddrinfo call. Each c-ares request gets a Lookup of its own and a callback that
 * fills an Outcome on the caller's stack; the lookup is run on that Outcome's done flag, and only
 * then are the status and the copied results read. Failed requests are worded in one place, and
 * the parsers copy replies into plain vectors before freeing them. The process-wide resolver is a
 * shared pointer behind a mutex, so a caller keeps the one it got while another is installed.
 */
#include "dns/resolver.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <fmt/format.h>
#include <netdb.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "dns/ares_lookup.h"
#include "dns/workers.h"

namespace varnix::dns {
namespace {

// Keeps the order in which addresses were first seen, so the one the lookup put first stays first.
void AddUnique(std::vector<std::string>& addresses, std::string address) {
  if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
    addresses.push_back(std::move(address));
  }
}

// The text of a failed lookup, worded as users of resolvers know it.
errors::Error LookupError(std::string_view name, int status, const Lookup& lookup) {
  // Only statuses without a customary wording reach the default case, where an error of the
  // transport, if there is one, is preferred to the c-ares text. An unknown host gives "lookup
  // example.org: no such host".
  std::string reason;
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      reason = "no such host";
      break;
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
      reason = "server misbehaving";
      break;
    case ARES_ECANCELLED:
      reason = "i/o timeout";
      break;
    default:
      reason = lookup.transport_error() ? lookup.transport_error()->Text() : ares_strerror(status);
  }
  return errors::Error(fmt::format("lookup {}: {}", name, reason));
}

// Runs one search for `name` of `type` and hands the answer to `parse`.
template <class T>
errors::Result<T> Search(const Dialer* dial, const std::string& name, int type,
                         errors::Result<T> (*parse)(const unsigned char*, int)) {
  Lookup lookup(dial, Deadline{});
  if (auto ready = lookup.Init(); !ready) return std::unexpected(ready.error());
  struct Outcome {
    bool done = false;
    int status = ARES_SUCCESS;
    std::string answer;
  } outcome;
  // c-ares may call the callback before ares_search returns, so the outcome must exist before this
  // call, and done may already be true when Run starts.
  ares_search(
      lookup.channel(), name.c_str(), ns_c_in, type,
      [](void* arg, int status, int, unsigned char* abuf, int alen) {
        auto* out = static_cast<Outcome*>(arg);
        out->done = true;
        out->status = status;
        // The buffer belongs to c-ares and is valid only during the callback, so its bytes are
        // copied for the parser.
        if (status == ARES_SUCCESS) out->answer.assign(reinterpret_cast<char*>(abuf), alen);
      },
      &outcome);
  lookup.Run(outcome.done);
  if (outcome.status != ARES_SUCCESS)
    return std::unexpected(LookupError(name, outcome.status, lookup));
  auto parsed = parse(reinterpret_cast<const unsigned char*>(outcome.answer.data()),
                      static_cast<int>(outcome.answer.size()));
  // A reply that arrived with success can still fail to parse; its error gets the same "lookup
  // <name>" prefix that LookupError writes.
  if (!parsed)
    return std::unexpected(errors::Error::Wrap(fmt::format("lookup {}", name), parsed.error()));
  return parsed;
}

errors::Result<std::vector<SRV>> ParseSRV(const unsigned char* answer, int length) {
  ares_srv_reply* replies = nullptr;
  if (int status = ares_parse_srv_reply(answer, length, &replies); status != ARES_SUCCESS) {
    return errors::Fail(ares_strerror(status));
  }
  std::vector<SRV> records;
  for (auto* reply = replies; reply != nullptr; reply = reply->next) {
    // c-ares gives the host without a trailing dot, so "sip.example.org" becomes
    // "sip.example.org." here.
    records.push_back(
        {fmt::format("{}.", reply->host), reply->port, reply->priority, reply->weight});
  }
  // Frees the whole list, not just its first node; the records hold copies by now.
  ares_free_data(replies);
  return records;
}

errors::Result<std::vector<std::string>> ParseTXT(const unsigned char* answer, int length) {
  ares_txt_ext* replies = nullptr;
  if (int status = ares_parse_txt_reply_ext(answer, length, &replies); status != ARES_SUCCESS) {
    return errors::Fail(ares_strerror(status));
  }
  std::vector<std::string> texts;
  for (auto* reply = replies; reply != nullptr; reply = reply->next) {
    // A TXT record is a run of strings, and record_start marks the first of each run: "ab" and
    // "cd" of one record become "abcd", while a marked string opens a new text. The empty() test
    // makes sure back() has an element.
    if (reply->record_start || texts.empty()) texts.emplace_back();
    texts.back().append(reinterpret_cast<const char*>(reply->txt), reply->length);
  }
  ares_free_data(replies);
  return texts;
}

errors::Result<std::vector<std::string>> SystemLookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo returns an address once for each kind of socket.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); status != 0) {
    return errors::Fail(fmt::format("lookup {}: {}", host,
                                    status == EAI_NONAME ? "no such host" : gai_strerror(status)));
  }
  std::vector<std::string> addresses;
  for (const auto* info = found; info != nullptr; info = info->ai_next) {
    AddUnique(addresses, IpText(info->ai_addr));
  }
  ::freeaddrinfo(found);
  return addresses;
}

// The addresses of one family (AF_INET or AF_INET6), the hosts file first.
errors::Result<std::vector<std::string>> LookupFamily(const Dialer* dial, const std::string& host,
                                                      int family, Deadline deadline) {
  // Each call has a Lookup of its own, which lets LookupHost run two families on two threads
  // without sharing a channel.
  Lookup lookup(dial, deadline);
  if (auto ready = lookup.Init(); !ready) return std::unexpected(ready.error());
  struct Outcome {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<std::string> addresses;
  } outcome;
  ares_addrinfo_hints hints{};
  hints.ai_family = family;
  hints.ai_flags = ARES_AI_NOSORT;  // sorting would probe routes with sockets of its own
  ares_getaddrinfo(
      lookup.channel(), host.c_str(), nullptr, &hints,
      [](void* arg, int status, int, ares_addrinfo* result) {
        auto* out = static_cast<Outcome*>(arg);
        out->done = true;
        out->status = status;
        // A failed lookup can come without a result; the status stored above then tells the caller
        // why.
        if (result == nullptr) return;
        for (auto* node = result->nodes; node != nullptr; node = node->ai_next) {
          AddUnique(out->addresses, IpText(node->ai_addr));
        }
        ares_freeaddrinfo(result);
      },
      &outcome);
  lookup.Run(outcome.done);
  if (outcome.status != ARES_SUCCESS)
    return std::unexpected(LookupError(host, outcome.status, lookup));
  // Success with no address of this family is reported as a failure, so LookupHost can tell which
  // family has something to offer.
  if (outcome.addresses.empty()) return errors::Fail(fmt::format("lookup {}: no such host", host));
  return outcome.addresses;
}

// Guards default_resolver, which is null until one is installed and after a null one is set.
std::mutex default_mutex;
std::shared_ptr<const NameResolver> default_resolver;

}  // namespace

// Service "sip", protocol "tcp" and name "example.org" ask for "_sip._tcp.example.org". The prefix
// is left out only when both parts are empty.
errors::Result<std::vector<SRV>> NameResolver::LookupSRV(std::string_view service,
                                                         std::string_view proto,
                                                         std::string_view name) const {
  auto target = service.empty() && proto.empty() ? std::string(name)
                                                 : fmt::format("_{}._{}.{}", service, proto, name);
  auto records = Search<std::vector<SRV>>(dial_ ? &dial_ : nullptr, target, ns_t_srv, &ParseSRV);
  if (records) {
    // One generator per thread, seeded on first use: std::mt19937 must not be used by two threads
    // at once, and this avoids a lock.
    thread_local std::mt19937 random{std::random_device{}()};
    SortSRV(*records, random);
  }
  return records;
}

errors::Result<std::vector<std::string>> NameResolver::LookupTXT(std::string_view name) const {
  return Search<std::vector<std::string>>(dial_ ? &dial_ : nullptr, std::string(name), ns_t_txt,
                                          &ParseTXT);
}

errors::Result<std::vector<std::string>> NameResolver::LookupHost(const std::string& host,
                                                                  Deadline deadline) const {
  if (!dial_) return SystemLookupHost(host);
  // A connection answers its queries one after the other: A and AAAA go on connections of their
  // own, at the same time.
  auto v6 = std::make_shared<std::packaged_task<errors::Result<std::vector<std::string>>()>>(
      [&] { return LookupFamily(&dial_, host, AF_INET6, deadline); });
  auto v6_done = v6->get_future();
  // std::function needs a copyable callable and a packaged_task can only be moved, hence the
  // shared pointer. An exception thrown by the lookup is kept for the future.
  RunOnWorker([v6] { (*v6)(); });
  // The AAAA lookup uses this frame: it is waited for however this one ends.
  struct WaitForV6 {
    std::future<errors::Result<std::vector<std::string>>>& done;
    ~WaitForV6() {
      // After get() the future is no longer valid and nothing is left to wait for; the wait
      // matters when the IPv4 lookup throws before that.
      if (done.valid()) done.wait();
    }
  } wait_for_v6{v6_done};
  auto addresses = LookupFamily(&dial_, host, AF_INET, deadline);
  auto v6_addresses = v6_done.get();
  // One family is enough for success. When both fail, this line returns the IPv4 error.
  if (!v6_addresses) return addresses;
  if (!addresses) return v6_addresses;
  addresses->insert(addresses->end(), v6_addresses->begin(), v6_addresses->end());
  return addresses;
}

void SetDefaultResolver(std::shared_ptr<const NameResolver> resolver) {
  std::lock_guard lock(default_mutex);
  default_resolver = std::move(resolver);
}

std::shared_ptr<const NameResolver> DefaultResolver() {
  // Built once and shared by all callers for as long as no resolver is installed.
  static const auto system = std::make_shared<const NameResolver>();
  std::lock_guard lock(default_mutex);
  return default_resolver ? default_resolver : system;
}

// Sorts by priority first, which makes each priority one contiguous group, then shuffles each
// group in place. The ascending weights within a group are only the starting order for the draws.
void SortSRV(std::vector<SRV>& records, std::mt19937& random) {
  std::stable_sort(records.begin(), records.end(), [](const SRV& a, const SRV& b) {
    return a.Priority < b.Priority || (a.Priority == b.Priority && a.Weight < b.Weight);
  });
  for (auto group = records.begin(); group != records.end();) {
    auto end = std::find_if(group, records.end(),
                            [&](const SRV& record) { return record.Priority != group->Priority; });
    // Each place goes to a record drawn with a chance proportional to its weight; records of
    // weight 0 keep their order at the end.
    int sum = 0;
    for (auto it = group; it != end; ++it) sum += it->Weight;
    for (auto place = group; sum > 0 && end - place > 1; ++place) {
      // With weights 10 and 30 the sum is 40: a draw of 0 to 9 stops at the first record and 10 to
      // 39 at the second, a chance of 1 in 4 against 3 in 4. A weight of 0 never lifts the running
      // total above the draw, so such a record is not chosen. The total ends at sum, which exceeds
      // any draw, so chosen stops before end.
      int draw = std::uniform_int_distribution<int>(0, sum - 1)(random);
      auto chosen = place;
      for (int running = 0; chosen != end; ++chosen) {
        running += chosen->Weight;
        if (running > draw) break;
      }
      std::iter_swap(place, chosen);
      // The swap has put the chosen record at place, so its weight leaves the sum and the next
      // draw covers only the records after it.
      sum -= place->Weight;
    }
    group = end;
  }
}

}  // namespace varnix::dns
