// The client side of a WebSocket over another stream (TCP or TLS), the "network: ws" transport of
// VLESS and VMess nodes: what is written goes out as masked binary frames, the payload of the
// server's data frames is read back as one byte stream, and its pings are answered.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stream.h"

namespace refcore {

struct WebSocketRequest {
  std::string path;  // of the request, "/..."
  std::string host;  // the Host header, unless `headers` has one
  std::vector<std::pair<std::string, std::string>> headers;
};

class WebSocketStream : public Stream {
 public:
  // The opening handshake over `inner`; an answer other than a protocol switch is an error.
  static varnix::errors::Result<std::unique_ptr<WebSocketStream>> Connect(
      std::unique_ptr<Stream> inner, const WebSocketRequest& request);

  int fd() const override { return inner_->fd(); }
  varnix::errors::Result<bool> ReadSome(std::string& out, std::size_t limit) override;
  varnix::errors::Status Write(std::string_view data) override;
  bool HasBuffered() const override;
  // A close frame would end both directions at once: nothing is sent.
  void CloseWrite() override {}

 private:
  explicit WebSocketStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}
  // A frame head (with a control frame's payload) taken, more needed, or the closing frame.
  enum class Next { kTaken, kMore, kEnd };
  // Takes the frame head (and a control frame's payload) at the start of `raw_`.
  varnix::errors::Result<Next> TakeFrameHead();
  varnix::errors::Status SendFrame(std::uint8_t opcode, std::string_view payload);

  std::unique_ptr<Stream> inner_;
  std::string raw_;               // read from `inner_`, not handed out yet
  std::uint64_t frame_left_ = 0;  // payload bytes of the current data frame not read yet
};

// The Sec-WebSocket-Accept a server must answer the request's Sec-WebSocket-Key `key` with.
std::string WebSocketAcceptFor(std::string_view key);

}  // namespace refcore
