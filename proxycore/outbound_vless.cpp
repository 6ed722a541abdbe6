// vless nodes, over the node's transport (node_transport.h): a request of version 0, the user's
// 16-byte id, no addons, a command (1 TCP, 2 UDP) and the destination, port first; then the
// payload. The answer starts with the version and addons to skip, sent with the first payload.
// UDP goes to one destination per stream, each datagram after its two-byte length.
#include "node_transport.h"
#include "outbounds.h"
#include "socks_address.h"
#include "stream_packets.h"
#include "uuid.h"

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Quote;
using varnix::errors::Result;
using varnix::errors::Status;

constexpr char kTcp = 1;
constexpr char kUdp = 2;

// A server given an unknown id closes the connection without a word.
class VlessStream : public Stream {
 public:
  VlessStream(std::unique_ptr<Stream> transport, std::string name)
      : transport_(std::move(transport)), name_(std::move(name)) {}
  int fd() const override { return transport_->fd(); }
  bool HasBuffered() const override { return transport_->HasBuffered(); }
  void CloseWrite() override { transport_->CloseWrite(); }
  Status Write(std::string_view data) override { return transport_->Write(data); }

  Result<bool> ReadSome(std::string& out, std::size_t limit) override {
    if (!answered_) {
      if (auto ok = ReadAnswerHead(); !ok) return std::unexpected(ok.error());
      answered_ = true;
    }
    auto more = transport_->ReadSome(out, limit);
    if (!more) return Fail("vless node " + Quote(name_) + ": " + more.error().Text());
    return more;
  }

 private:
  Status ReadAnswerHead() {
    auto head = ReadExactOrEnd(*transport_, 2);
    if (!head) return Fail("vless node " + Quote(name_) + ": " + head.error().Text());
    if (!*head) {
      return Fail("vless node " + Quote(name_) +
                  " closed the connection without answering (wrong uuid?)");
    }
    if ((**head)[0] != 0) return Fail("vless node " + Quote(name_) + ": not a VLESS answer");
    auto addons = ReadExact(*transport_, static_cast<std::uint8_t>((**head)[1]));
    if (!addons) return Fail("vless node " + Quote(name_) + ": " + addons.error().Text());
    return {};
  }

  std::unique_ptr<Stream> transport_;
  std::string name_;
  bool answered_ = false;
};

class VlessDatagrams : public DatagramStream {
 public:
  VlessDatagrams(std::unique_ptr<VlessStream> stream, std::string name)
      : stream_(std::move(stream)), name_(std::move(name)) {}
  int fd() const override { return stream_->fd(); }
  bool HasBuffered() const override { return stream_->HasBuffered(); }

  Status Send(std::string_view payload) override {
    if (payload.size() > 0xffff) return Fail("vless: datagram too large");
    std::string frame{static_cast<char>(payload.size() >> 8),
                      static_cast<char>(payload.size() & 0xff)};
    return stream_->Write(frame + std::string(payload));
  }

  Result<std::string> Receive() override {
    auto size = ReadExact(*stream_, 2);
    if (!size) return Fail("vless node " + Quote(name_) + ": " + size.error().Text());
    auto payload = ReadExact(*stream_, static_cast<std::uint8_t>((*size)[0]) << 8 |
                                           static_cast<std::uint8_t>((*size)[1]));
    if (!payload) return Fail("vless node " + Quote(name_) + ": " + payload.error().Text());
    return *payload;
  }

 private:
  std::unique_ptr<VlessStream> stream_;
  std::string name_;
};

// The node's transport with the request for `command` to `to` sent.
Result<std::unique_ptr<VlessStream>> Open(const Proxy& node, char command, const Endpoint& to) {
  auto address = EncodePortFirstAddress(to);
  if (!address) return Fail("vless: bad destination " + Quote(to.host));
  auto transport = OpenTransport(node);
  if (!transport) return std::unexpected(transport.error());
  std::string request = '\0' + *UuidBytes(node.uuid) + '\0' + command + *address;
  if (auto ok = (*transport)->Write(request); !ok) return std::unexpected(ok.error());
  return std::make_unique<VlessStream>(std::move(*transport), node.name);
}

Result<std::unique_ptr<Stream>> DialVless(const Proxy& node, const Endpoint& to) {
  auto stream = Open(node, kTcp, to);
  if (!stream) return std::unexpected(stream.error());
  return std::move(*stream);
}

Result<std::unique_ptr<PacketConn>> VlessPacketsFor(const Proxy& node) {
  return PacketsOverStreams([node](const Endpoint& to) -> Result<std::unique_ptr<DatagramStream>> {
    auto stream = Open(node, kUdp, to);
    if (!stream) return std::unexpected(stream.error());
    return std::make_unique<VlessDatagrams>(std::move(*stream), node.name);
  });
}

}  // namespace

const Outbound kVlessOutbound{.type = "vless",
                              .display_name = "Vless",
                              .check = CheckUserNode,
                              .dial = DialVless,
                              .silence_hint = "wrong uuid?",
                              .listen_packets = VlessPacketsFor};

}  // namespace refcore
