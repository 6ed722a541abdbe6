/*
 * Keeps address answers in one mutex-guarded map keyed by question type and name. Find rebuilds a
 * reply for the asking query from the kept addresses, with the remaining seconds as time to live.
 * Keep reads a wire answer, drops what is not worth keeping, makes room and stores the addresses
 * with an absolute expiry.
 */
#include "dns_cache.h"

#include <algorithm>

namespace refcore {

std::string DnsCache::KeyOf(const DnsQuestion& question) {
  return std::to_string(question.type) + ' ' + question.name;
}

std::optional<std::string> DnsCache::Find(const DnsMessage& query, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto kept = entries_.find(KeyOf(query.question));
  if (kept == entries_.end()) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(kept->second.expires - now);
  // The cast cuts down to whole seconds, so an entry with 900 ms left counts as 0 and goes now.
  if (left.count() < 1) {
    entries_.erase(kept);
    return std::nullopt;
  }
  return MakeDnsAnswer(query, kDnsNoError, kept->second.addresses,
                       static_cast<std::uint32_t>(left.count()));
}

void DnsCache::Keep(const DnsMessage& query, std::string_view answer, Clock::time_point now) {
  auto message = ReadDnsMessage(answer);
  if (!message || message->rcode != kDnsNoError || message->addresses.empty() || message->ttl < 1) {
    return;
  }
  // A time to live with the top bit set counts as 0 (RFC 2181, 8).
  if (message->ttl > 0x7fffffff) return;
  std::lock_guard lock(mutex_);
  MakeRoom(now);
  auto ttl = std::min<std::uint32_t>(message->ttl, kMaxTtl.count());
  entries_[KeyOf(query.question)] = {std::move(message->addresses),
                                     now + std::chrono::seconds(ttl)};
}

// Keep calls this with the mutex held; it takes no lock itself.
void DnsCache::MakeRoom(Clock::time_point now) {
  if (entries_.size() < kMaxEntries) return;
  std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires <= now; });
  if (entries_.size() < kMaxEntries) return;
  entries_.erase(std::ranges::min_element(entries_, {},
                                          [](const auto& entry) { return entry.second.expires; }));
}

}  // namespace refcore
