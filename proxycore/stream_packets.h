// UDP through protocols that carry one destination's datagrams in a stream of their own (VLESS,
// VMess): a packet connection that opens such a stream for each destination it sends to. Its
// `fd()` is an epoll descriptor that is readable while any of the streams is.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "stream.h"

namespace refcore {

// One destination's datagrams in a stream.
class DatagramStream {
 public:
  virtual ~DatagramStream() = default;
  virtual int fd() const = 0;
  // Bytes already taken off the socket (a whole datagram, say), which polling `fd()` would miss.
  virtual bool HasBuffered() const = 0;
  virtual varnix::errors::Status Send(std::string_view payload) = 0;
  // The next datagram, reading at most once (so that a stream that is readable but holds no
  // whole datagram never blocks): nothing when none has arrived whole; the stream's end is an
  // error.
  virtual varnix::errors::Result<std::optional<std::string>> Receive() = 0;
};

using OpenDatagramStream =
    std::function<varnix::errors::Result<std::unique_ptr<DatagramStream>>(const Endpoint& to)>;

// At most this many destinations at once; a stream that ended or failed makes room.
inline constexpr std::size_t kMaxDatagramStreams = 16;

varnix::errors::Result<std::unique_ptr<PacketConn>> PacketsOverStreams(OpenDatagramStream open);

}  // namespace refcore
