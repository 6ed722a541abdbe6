/*
 * Turns DNS messages from wire bytes into a DnsMessage and builds queries and answers as wire
 * bytes. ReadDnsMessage moves a Reader once over the header, the question and the records, each
 * read starting where the last one ended, and gives up at the first that does not fit.
 * MakeDnsAnswer works from a query read that way and echoes its question. Numbers are big-endian
 * throughout.
 */
#include "dns_wire.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "stream.h"

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Result;

// Six 16-bit fields: id, flags and four counts. The question starts right after them, at offset
// 12.
constexpr std::size_t kHeaderSize = 12;
// Counted in wire form: every label with its length byte, plus the final zero byte.
constexpr std::size_t kMaxNameLength = 255;
constexpr int kMaxPointers = 64;

// A cursor over a message it does not own, so the bytes must outlive it. at_ never passes the end,
// which keeps the subtractions in the bounds checks from wrapping. After a failed read the
// position is not to be relied on.
class Reader {
 public:
  explicit Reader(std::string_view wire) : wire_(wire) {}

  bool Number(std::size_t width, std::uint32_t& value) {
    if (wire_.size() - at_ < width) return false;
    value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | Byte(at_++);
    return true;
  }
  bool U16(std::uint16_t& value) {
    std::uint32_t wide = 0;
    if (!Number(2, wide)) return false;
    value = static_cast<std::uint16_t>(wide);
    return true;
  }
  // The result is a view into the message, not a copy.
  bool Bytes(std::size_t count, std::string_view& out) {
    if (wire_.size() - at_ < count) return false;
    out = wire_.substr(at_, count);
    at_ += count;
    return true;
  }
  // A possibly compressed name, dotted and in lower case. Pointers lead only backwards, past the
  // header, at most 64 times, so that no name loops.
  bool Name(std::string& name) {
    name.clear();
    std::size_t at = at_, wire_length = 0;
    bool jumped = false;
    for (int pointers = 0;;) {
      if (at >= wire_.size()) return false;
      unsigned length = Byte(at);
      // Two high bits set mark a pointer, whose other 14 bits are an offset from the start of the
      // message: C0 0C leads to 12.
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= wire_.size() || ++pointers > kMaxPointers) return false;
        std::size_t target = (length & 0x3F) << 8 | Byte(at + 1);
        // Reading resumes after the first pointer, wherever the name goes on from there.
        if (!jumped) at_ = at + 2;
        jumped = true;
        // Going backwards is not enough to end a loop: a pointer at 30 may lead to 20, and the
        // labels from there run up to 30 again. The pointer count and the total length stop that.
        if (target < kHeaderSize || target >= at) return false;
        at = target;
        continue;
      }
      if ((length & 0xC0) != 0) return false;  // reserved label types
      // Adds up across jumps, so the limit holds for the name as expanded, not for the few bytes
      // it takes here.
      wire_length += 1 + length;
      if (at + 1 + length > wire_.size() || wire_length > kMaxNameLength) return false;
      if (length == 0) break;
      if (!name.empty()) name += '.';
      for (std::size_t i = 0; i < length; ++i) {
        name += static_cast<char>(std::tolower(Byte(at + 1 + i)));
      }
      at += 1 + length;
    }
    if (!jumped) at_ = at + 1;
    return true;
  }

  std::size_t at() const { return at_; }

 private:
  unsigned Byte(std::size_t at) const { return static_cast<unsigned char>(wire_[at]); }
  std::string_view wire_;
  std::size_t at_ = 0;
};

// A name in wire form: each label after its length, then the empty label.
std::string WireName(std::string_view name) {
  std::string wire;
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, std::min(dot, std::size_t{63}));
    wire += static_cast<char>(label.size());
    wire += label;
    name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
  }
  return wire + '\0';
}

// An address of the answer's family as the record's data; nothing for another family.
std::string RecordData(std::uint16_t type, const std::string& address) {
  unsigned char raw[16] = {};
  // inet_pton writes network byte order, so its bytes are the record data as they stand. An IPv4
  // address under an AAAA question gives an empty string, which MakeDnsAnswer leaves out.
  if (type == kDnsTypeA && ::inet_pton(AF_INET, address.c_str(), raw) == 1) {
    return std::string(reinterpret_cast<char*>(raw), 4);
  }
  if (type == kDnsTypeAaaa && ::inet_pton(AF_INET6, address.c_str(), raw) == 1) {
    return std::string(reinterpret_cast<char*>(raw), 16);
  }
  return "";
}

}  // namespace

Result<DnsMessage> ReadDnsMessage(std::string_view wire) {
  if (wire.size() > kMaxDnsMessage) return Fail("dns: message too large");
  Reader reader(wire);
  DnsMessage message;
  std::uint16_t flags = 0, questions = 0, counts[3] = {};
  if (!reader.U16(message.id) || !reader.U16(flags) || !reader.U16(questions) ||
      !reader.U16(counts[0]) || !reader.U16(counts[1]) || !reader.U16(counts[2])) {
    return Fail("dns: message shorter than its header");
  }
  message.response = (flags & 0x8000) != 0;
  message.truncated = (flags & 0x0200) != 0;
  message.rcode = flags & 0x000F;
  if (questions != 1)
    return Fail("dns: a message with " + std::to_string(questions) + " questions");
  auto& question = message.question;
  if (!reader.Name(question.name) || !reader.U16(question.type) || !reader.U16(question.klass)) {
    return Fail("dns: bad question");
  }
  // Kept as it came, since Name has put the parsed name in lower case; MakeDnsAnswer echoes these
  // bytes, so the asker gets back its own spelling.
  message.question_wire = wire.substr(kHeaderSize, reader.at() - kHeaderSize);
  bool first = true;
  // Records of all three sections are walked, so a malformed one anywhere fails the message, but
  // addresses come only from the answer section. With counts 2, 1 and 1, i runs from 0 to 3 and
  // only 0 and 1 qualify.
  for (int i = 0; i < counts[0] + counts[1] + counts[2]; ++i) {
    std::string owner;
    std::uint16_t type = 0, klass = 0, length = 0;
    std::uint32_t ttl = 0;
    std::string_view data;
    if (!reader.Name(owner) || !reader.U16(type) || !reader.U16(klass) || !reader.Number(4, ttl) ||
        !reader.U16(length) || !reader.Bytes(length, data)) {
      return Fail("dns: bad resource record");
    }
    // The length must fit the type because inet_ntop reads 4 or 16 bytes regardless. Other types,
    // such as CNAME, are passed over, and the owner name is not compared with the question.
    bool address = i < counts[0] && klass == kDnsClassIn &&
                   ((type == kDnsTypeA && length == 4) || (type == kDnsTypeAaaa && length == 16));
    if (!address) continue;
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(type == kDnsTypeA ? AF_INET : AF_INET6, data.data(), text, sizeof text);
    message.addresses.emplace_back(text);
    // The shortest lifetime among the addresses counts: 300 and 60 give 60. The first one is taken
    // as it is, so the field's initial value plays no part.
    message.ttl = first ? ttl : std::min(message.ttl, ttl);
    first = false;
  }
  return message;
}

// The fixed header part is given its length of 10 because it holds zero bytes. A query for
// "example.com" takes 12 + 13 + 4 = 29 bytes.
std::string MakeDnsQuery(std::uint16_t id, std::string_view name, std::uint16_t type) {
  // Recursion desired; one question.
  return BigEndian(id, 2) + std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10) +
         WireName(name) + BigEndian(type, 2) + BigEndian(kDnsClassIn, 2);
}

std::string MakeDnsAnswer(const DnsMessage& query, int rcode,
                          const std::vector<std::string>& addresses, std::uint32_t ttl) {
  const auto& question = query.question;
  std::vector<std::string> records;
  // Filtered before the header is built, so that its record count matches what follows. If nothing
  // fits the question's type, the reply carries no records and just the given rcode; rcode 3 makes
  // the flags 0x8183.
  for (const auto& address : addresses) {
    if (auto data = RecordData(question.type, address); !data.empty()) records.push_back(data);
  }
  // A response to a recursive query, recursion available.
  std::string reply = BigEndian(query.id, 2) + BigEndian(0x8180 | (rcode & 0x0F), 2) +
                      BigEndian(1, 2) + BigEndian(records.size(), 2) + BigEndian(0, 4);
  reply += query.question_wire.empty() ? WireName(question.name) + BigEndian(question.type, 2) +
                                             BigEndian(question.klass, 2)
                                       : query.question_wire;
  for (const auto& data : records) {
    // Offset 12 holds the question's name because the question directly follows the header.
    reply += std::string("\xc0\x0c", 2);  // the name, as a pointer to the question's
    reply += BigEndian(question.type, 2) + BigEndian(kDnsClassIn, 2) + BigEndian(ttl, 4);
    reply += BigEndian(data.size(), 2) + data;
  }
  return reply;
}

// A message too short to hold an id is returned unchanged.
std::string WithDnsId(std::string wire, std::uint16_t id) {
  if (wire.size() >= 2) wire.replace(0, 2, BigEndian(id, 2));
  return wire;
}

}  // namespace refcore
