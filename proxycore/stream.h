// What a dialled node gives back: a byte stream to the destination (TCP) or a packet connection
// that sends datagrams to any destination (UDP). Both are blocking and used by one thread at a
// time; `fd()` is what a caller polls on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "sockets.h"

namespace refcore {

class Stream {
 public:
  virtual ~Stream() = default;
  virtual int fd() const = 0;
  // Waits for some bytes and appends them to `out` (at most `limit`); false at the stream's end.
  virtual varnix::errors::Result<bool> ReadSome(std::string& out, std::size_t limit) = 0;
  virtual varnix::errors::Status Write(std::string_view data) = 0;
  // Bytes already taken off the socket and not handed out yet, which polling `fd()` would miss.
  virtual bool HasBuffered() const { return false; }
  // Tells the other side that nothing more will be written.
  virtual void CloseWrite();
  // Ends the stream both ways at once; safe from another thread.
  void Abort() const;
};

// Reads exactly `size` bytes from the stream; the end of the stream before that is an error.
varnix::errors::Result<std::string> ReadExact(Stream& stream, std::size_t size);

// Takes the first `count` bytes off a connection's buffer; an emptied buffer gives its memory back,
// so that a connection that has gone idle holds none.
void Consume(std::string& buffer, std::size_t count);

// `value` as `width` bytes, most significant first (network order).
std::string BigEndian(std::uint64_t value, std::size_t width);

// The payload of the frame at the start of `data`, a two-byte big-endian length and that many
// bytes (VLESS datagrams, VMess chunks); nothing until all of it is there.
std::optional<std::string_view> LengthPrefixed(std::string_view data);

// A plain TCP connection.
class SocketStream : public Stream {
 public:
  explicit SocketStream(Socket socket) : socket_(std::move(socket)) {}
  int fd() const override { return socket_.fd(); }
  varnix::errors::Result<bool> ReadSome(std::string& out, std::size_t limit) override;
  varnix::errors::Status Write(std::string_view data) override;

 private:
  Socket socket_;
};

// A destination of a datagram: a host name or address, and a port.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

struct Datagram {
  Endpoint peer;  // where it goes, or where it came from
  std::string payload;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual int fd() const = 0;
  virtual varnix::errors::Status Send(const Datagram& datagram) = 0;
  // Datagrams already taken off the socket, which polling `fd()` would miss.
  virtual bool HasBuffered() const { return false; }
  // True once the connection can carry nothing more (a stream under it ended).
  virtual bool Closed() const { return false; }
  // One datagram that has arrived (call when `fd()` is readable); nothing when what arrived is
  // not a whole datagram yet (over a stream); an unreadable or foreign one is an error that
  // leaves the connection usable.
  virtual varnix::errors::Result<std::optional<Datagram>> Receive() = 0;
};

// The largest datagram relayed.
inline constexpr std::size_t kMaxDatagram = 64 * 1024;

}  // namespace refcore
