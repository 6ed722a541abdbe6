// The connection through which the stub resolver's DNS-over-TCP exchanges travel over
// DNS-over-HTTPS: queries written in stream framing (2-byte big-endian length, then the message)
// are answered, in order, by a round trip each, and the answers read back in the same framing.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dns/context.h"
#include "errors/errors.h"

namespace varnix::dns {

// A stream connection as the stub resolver uses it.
class StreamConn {
 public:
  virtual ~StreamConn() = default;
  virtual errors::Result<size_t> Read(std::span<char> buffer) = 0;
  virtual errors::Result<size_t> Write(std::string_view bytes) = 0;
  virtual errors::Status Close() = 0;
  virtual std::string LocalAddr() const = 0;   // empty: no address
  virtual std::string RemoteAddr() const = 0;  // empty: no address
  virtual errors::Status SetDeadline(Deadline deadline) = 0;
  virtual errors::Status SetReadDeadline(Deadline deadline) = 0;
  virtual errors::Status SetWriteDeadline(Deadline deadline) = 0;
  // Whether a Read now would find bytes to return or a query to answer, rather than end of input.
  virtual bool Readable() const = 0;
};

// Answers one DNS query (wire format) with one DNS answer (wire format).
using roundTripper =
    std::function<errors::Result<std::string>(const Context& ctx, std::string_view query)>;

// "unexpected EOF": the connection holds no complete framed query.
inline constexpr const char* kUnexpectedEOF = "unexpected EOF";

class dnsConn final : public StreamConn {
 public:
  explicit dnsConn(roundTripper round_trip) : roundTrip(std::move(round_trip)) {}

  // Returns buffered answer bytes if there are any; otherwise takes the next framed query,
  // answers it by a round trip made without holding the lock, and returns the framed answer's
  // first bytes.
  errors::Result<size_t> Read(std::span<char> buffer) override;
  errors::Result<size_t> Write(std::string_view bytes) override;
  // Cancels every round trip's context; buffers stay as they are.
  errors::Status Close() override;
  std::string LocalAddr() const override { return {}; }
  std::string RemoteAddr() const override { return {}; }
  errors::Status SetDeadline(Deadline t) override { return SetReadDeadline(t); }
  errors::Status SetReadDeadline(Deadline deadline) override;
  errors::Status SetWriteDeadline(Deadline) override { return {}; }
  bool Readable() const override;

 private:
  // Bytes appended at the end and consumed from the front.
  struct Buffer {
    std::string bytes;
    size_t read = 0;
    size_t Unread() const { return bytes.size() - read; }
    std::string_view Take(size_t count);  // valid until the next Compact
    size_t CopyTo(std::span<char> out);
    void Compact();  // drops what was consumed once everything was
  };
  // The next framed query, consumed from ibuf; nothing when ibuf ends first.
  std::optional<std::string> TakeQuery();

  mutable std::mutex mu;  // guards every field below
  Buffer ibuf;            // written queries not yet taken
  Buffer obuf;            // framed answers not yet read
  std::optional<Context> ctx;
  CancelFunc cancel;
  Deadline deadline{};
  roundTripper roundTrip;
};

}  // namespace varnix::dns
