// Answers to address queries (A, AAAA) kept for as long as their records live, so a name the core
// meets again (each direct connection, each IP rule) costs no exchange. Only answers with
// addresses are kept, a day at most; a failure or an empty answer is asked again next time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dns_wire.h"

namespace refcore {

class DnsCache {
 public:
  using Clock = std::chrono::steady_clock;

  // The answer to `query` from a kept one, its records' time to live what is left of theirs.
  std::optional<std::string> Find(const DnsMessage& query, Clock::time_point now);
  // Keeps `answer` to `query` when it holds addresses that live at least a second.
  void Keep(const DnsMessage& query, std::string_view answer, Clock::time_point now);

 private:
  // Names the cache holds at most; when full, the expired go first, then the soonest to expire.
  static constexpr std::size_t kMaxEntries = 4096;
  // The longest an answer is kept, whatever its records say.
  static constexpr std::chrono::seconds kMaxTtl{86400};

  struct Entry {
    std::vector<std::string> addresses;
    Clock::time_point expires;
  };
  static std::string KeyOf(const DnsQuestion& question);
  void MakeRoom(Clock::time_point now);

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace refcore
