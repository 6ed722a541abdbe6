// DNS messages as the core's resolver reads and writes them (RFC 1035): the question of a query,
// the addresses of an answer, and the answers it makes itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace refcore {

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypeAaaa = 28;
inline constexpr std::uint16_t kDnsClassIn = 1;
inline constexpr int kDnsNoError = 0;
inline constexpr int kDnsServerFailure = 2;
inline constexpr int kDnsNameError = 3;  // no such name
inline constexpr int kDnsRefused = 5;
// A DNS message never exceeds what a 2-byte length can say.
inline constexpr std::size_t kMaxDnsMessage = 65535;

struct DnsQuestion {
  std::string name;  // dotted, lower case, without the final dot ("" for the root)
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  bool operator==(const DnsQuestion&) const = default;
};

// A message with exactly one question, read whole: every record's bounds are checked.
struct DnsMessage {
  std::uint16_t id = 0;
  bool response = false;
  bool truncated = false;
  int rcode = 0;
  DnsQuestion question;
  std::string question_wire;  // the question as it was written, for answers that echo it
  // The A and AAAA records of the answer section, as text ("192.0.2.1", "2001:db8::1").
  std::vector<std::string> addresses;
  std::uint32_t ttl = 0;  // the least time to live of those records
};

// Reads a query or an answer; anything malformed, or a message without exactly one question,
// is an error.
varnix::errors::Result<DnsMessage> ReadDnsMessage(std::string_view wire);

// A recursive query for `name` of `type`.
std::string MakeDnsQuery(std::uint16_t id, std::string_view name, std::uint16_t type);

// The answer to `query` (a message ReadDnsMessage took) with `rcode` and, of `addresses`, those
// of the question's type (A: IPv4, AAAA: IPv6), each with `ttl`.
std::string MakeDnsAnswer(const DnsMessage& query, int rcode,
                          const std::vector<std::string>& addresses = {}, std::uint32_t ttl = 0);

// The message with its id replaced (the first two bytes); a message shorter than that unchanged.
std::string WithDnsId(std::string wire, std::uint16_t id);

}  // namespace refcore
