/*
 * Answers framed DNS queries lazily: Write only appends to ibuf, and the work happens in Read,
 * which drains obuf first and otherwise takes one query, runs the round trip and frames the answer
 * into obuf. The lock is released during the round trip, so Write, Close and Readable can run
 * meanwhile.
 */
#include "dns/conn.h"

#include <algorithm>
#include <cstring>

namespace varnix::dns {

std::string_view dnsConn::Buffer::Take(size_t count) {
  // substr clamps the count to what is left, so a short view tells the caller that the bytes ran
  // out.
  auto taken = std::string_view(bytes).substr(read, count);
  read += taken.size();
  return taken;
}

size_t dnsConn::Buffer::CopyTo(std::span<char> out) {
  auto taken = Take(out.size());
  std::memcpy(out.data(), taken.data(), taken.size());
  // Must follow the copy, since the view points into the bytes this may clear.
  Compact();
  return taken.size();
}

void dnsConn::Buffer::Compact() {
  if (read == bytes.size()) {
    bytes.clear();
    read = 0;
  }
}

std::optional<std::string> dnsConn::TakeQuery() {
  auto prefix = ibuf.Take(2);
  if (prefix.size() < 2) {
    ibuf.Compact();
    return std::nullopt;
  }
  // The bytes 0x01 0x2C give 1 * 256 + 44 = 300. Without the casts, bytes from 0x80 up could turn
  // negative.
  size_t length =
      static_cast<unsigned char>(prefix[0]) << 8 | static_cast<unsigned char>(prefix[1]);
  std::string query(ibuf.Take(length));
  ibuf.Compact();
  // An incomplete frame has been consumed by now, so a whole frame must be written before Read is
  // called.
  if (query.size() < length) return std::nullopt;
  return query;
}

errors::Result<size_t> dnsConn::Read(std::span<char> buffer) {
  std::string query;
  {
    std::lock_guard lock(mu);
    if (obuf.Unread() > 0) return obuf.CopyTo(buffer);
    auto taken = TakeQuery();
    if (!taken) return errors::Fail(kUnexpectedEOF);
    query = std::move(*taken);
  }

  Context child = Context::Background();
  CancelFunc cancel_child;
  {
    std::lock_guard lock(mu);
    // The parent context is made at the first round trip and reused; each query gets its own child
    // carrying the current deadline.
    if (!ctx) std::tie(ctx, cancel) = Context::Background().WithCancel();
    std::tie(child, cancel_child) = ctx->WithDeadline(deadline);
  }

  auto answer = roundTrip(child, query);
  cancel_child();
  if (!answer) return std::unexpected(answer.error());
  // The length prefix has two bytes and cannot express more than 65535.
  if (answer->size() > 0xFFFF) return errors::Fail("dns: answer too long for stream framing");

  std::lock_guard lock(mu);
  obuf.bytes.push_back(static_cast<char>(answer->size() >> 8));
  obuf.bytes.push_back(static_cast<char>(answer->size() & 0xFF));
  obuf.bytes += *answer;
  // A 2-byte buffer receives just the length; later reads return the rest from obuf without
  // another round trip.
  return obuf.CopyTo(buffer);
}

errors::Result<size_t> dnsConn::Write(std::string_view bytes) {
  std::lock_guard lock(mu);
  ibuf.bytes += bytes;
  return bytes.size();
}

errors::Status dnsConn::Close() {
  CancelFunc taken;
  {
    std::lock_guard lock(mu);
    taken = cancel;
  }
  // Empty until the first round trip has created the context.
  if (taken) taken();
  return {};
}

errors::Status dnsConn::SetReadDeadline(Deadline t) {
  std::lock_guard lock(mu);
  // A round trip already under way keeps the deadline its context was made with.
  deadline = t;
  return {};
}

bool dnsConn::Readable() const {
  std::lock_guard lock(mu);
  return obuf.Unread() > 0 || ibuf.Unread() > 0;
}

}  // namespace varnix::dns
