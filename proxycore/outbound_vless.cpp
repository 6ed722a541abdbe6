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

// A server given an unknown id closes the connection without a word. Reads never wait for more
// than the transport has: the answer's head (its version and addons to skip) is taken as it
// comes.
class VlessStream : public Stream {
 public:
  VlessStream(std::unique_ptr<Stream> transport, std::string name)
      : transport_(std::move(transport)), name_(std::move(name)) {}
  int fd() const override { return transport_->fd(); }
  bool HasBuffered() const override {
    return (answered_ && !early_.empty()) || transport_->HasBuffered();
  }
  void CloseWrite() override { transport_->CloseWrite(); }
  Status Write(std::string_view data) override { return transport_->Write(data); }

  Result<bool> ReadSome(std::string& out, std::size_t limit) override {
    if (!answered_) {
      if (auto ok = ReadAnswerHead(); !ok) return std::unexpected(ok.error());
      if (!answered_ || early_.empty()) return true;  // nothing for the caller yet
    }
    if (!early_.empty()) {
      std::size_t take = std::min(limit, early_.size());
      out.append(early_, 0, take);
      Consume(early_, take);
      return true;
    }
    auto more = transport_->ReadSome(out, limit);
    if (!more) return Named(": " + more.error().Text());
    return more;
  }

 private:
  static constexpr std::size_t kMaxHead = 2 + 255;

  std::unexpected<varnix::errors::Error> Named(const std::string& text) const {
    return Fail("vless node " + Quote(name_) + text);
  }

  // Reads once towards the answer's head; what follows it stays in `early_`.
  Status ReadAnswerHead() {
    auto more = transport_->ReadSome(early_, kMaxHead);
    if (!more) return Named(": " + more.error().Text());
    if (!*more) {
      return Named(early_.empty() ? " closed the connection without answering (wrong uuid?)"
                                  : ": the answer was cut short");
    }
    if (!early_.empty() && early_[0] != 0) return Named(": not a VLESS answer");
    if (early_.size() < 2) return {};
    std::size_t head_size = 2 + static_cast<std::uint8_t>(early_[1]);
    if (early_.size() < head_size) return {};
    Consume(early_, head_size);
    answered_ = true;
    return {};
  }

  std::unique_ptr<Stream> transport_;
  std::string name_;
  std::string early_;  // the answer's head as it comes, then what came with it
  bool answered_ = false;
};

// Each datagram after its length, taken off the stream once it has arrived whole.
class VlessDatagrams : public DatagramStream {
 public:
  VlessDatagrams(std::unique_ptr<VlessStream> stream, std::string name)
      : stream_(std::move(stream)), name_(std::move(name)) {}
  int fd() const override { return stream_->fd(); }
  bool HasBuffered() const override { return Whole() || stream_->HasBuffered(); }

  Status Send(std::string_view payload) override {
    if (payload.size() > 0xffff) return Fail("vless: datagram too large");
    return stream_->Write(BigEndian(payload.size(), 2) + std::string(payload));
  }

  Result<std::optional<std::string>> Receive() override {
    if (!Whole()) {
      auto more = stream_->ReadSome(received_, 16 * 1024);
      if (!more) return std::unexpected(more.error());
      if (!*more) return Fail("vless node " + Quote(name_) + " ended a UDP stream");
      if (!Whole()) return std::nullopt;
    }
    std::string payload(*LengthPrefixed(received_));
    Consume(received_, 2 + payload.size());
    return payload;
  }

 private:
  bool Whole() const { return LengthPrefixed(received_).has_value(); }

  std::unique_ptr<VlessStream> stream_;
  std::string name_;
  std::string received_;  // at most one datagram and one read
};

// The node's transport with the request for `command` to `to` sent.
Result<std::unique_ptr<VlessStream>> Open(const Proxy& node, char command, const Endpoint& to) {
  if (!node.flow.empty()) {
    return Fail("proxy " + Quote(node.name) + ": flow " + Quote(node.flow) +
                " is not supported by this core");
  }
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
