// trojan nodes: TLS to the server, then the hex SHA-224 of the password, CRLF, a command (1
// CONNECT, 3 UDP ASSOCIATE), the destination's address and CRLF; then the payload. Over UDP
// ASSOCIATE each datagram travels in the stream as a frame (trojan_frame.h).
#include <openssl/evp.h>

#include "outbounds.h"
#include "socks_address.h"
#include "tls_stream.h"
#include "trojan_frame.h"

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Quote;
using varnix::errors::Result;
using varnix::errors::Status;

constexpr char kConnect = 1;
constexpr char kUdpAssociate = 3;

std::string PasswordHash(const std::string& password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(password.data(), password.size(), digest, &size, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// A server given a wrong password serves its fallback site instead, or closes: a stream that
// ends before its first byte is reported as such.
class TrojanStream : public Stream {
 public:
  TrojanStream(std::unique_ptr<TlsStream> tls, std::string name)
      : tls_(std::move(tls)), name_(std::move(name)) {}
  int fd() const override { return tls_->fd(); }
  bool HasBuffered() const override { return tls_->HasBuffered(); }
  void CloseWrite() override { tls_->CloseWrite(); }
  Status Write(std::string_view data) override { return tls_->Write(data); }

  Result<bool> ReadSome(std::string& out, std::size_t limit) override {
    auto more = tls_->ReadSome(out, limit);
    if (more && !*more && !answered_) {
      return Fail("trojan node " + Quote(name_) +
                  " closed the connection without answering (wrong password?)");
    }
    if (more && *more) answered_ = true;
    return more;
  }

 private:
  std::unique_ptr<TlsStream> tls_;
  std::string name_;
  bool answered_ = false;
};

// Datagrams come as frames in the stream (trojan_frame.h); each read takes what the stream has, so
// a frame that is still arriving holds nothing up.
class TrojanPackets : public PacketConn {
 public:
  TrojanPackets(std::unique_ptr<TlsStream> tls, std::string name)
      : tls_(std::move(tls)), name_(std::move(name)) {}
  int fd() const override { return tls_->fd(); }
  bool HasBuffered() const override { return tls_->HasBuffered() || Whole(); }
  bool Closed() const override { return closed_; }

  Status Send(const Datagram& datagram) override {
    auto frame = EncodeTrojanFrame(datagram);
    if (!frame) return Fail("trojan: datagram not sent");
    return tls_->Write(*frame);
  }

  Result<std::optional<Datagram>> Receive() override {
    auto frame = DecodeTrojanFrame(received_);
    if (frame && !*frame) {  // no whole frame yet: one read towards it
      auto more = tls_->ReadSome(received_, 16 * 1024);
      if (!more) return Broken(std::unexpected(more.error()));
      if (!*more) return Broken(Fail("trojan node " + Quote(name_) + " ended a UDP stream"));
      frame = DecodeTrojanFrame(received_);
    }
    if (!frame) return Broken(std::unexpected(frame.error()));
    if (!*frame) return std::nullopt;
    Consume(received_, (*frame)->size);
    return std::move((*frame)->datagram);
  }

 private:
  bool Whole() const {
    auto frame = DecodeTrojanFrame(received_);
    return frame && *frame;
  }
  // The stream is out of step from here on.
  std::unexpected<varnix::errors::Error> Broken(std::unexpected<varnix::errors::Error> error) {
    closed_ = true;
    return error;
  }

  std::unique_ptr<TlsStream> tls_;
  std::string name_;
  std::string received_;  // read and not yet taken: less than one frame, and one read
  bool closed_ = false;
};

Status CheckTrojan(const Proxy& node) {
  if (auto ok = CheckServer(node); !ok) return ok;
  if (node.password.empty()) return Fail("proxy " + Quote(node.name) + ": needs a password");
  return {};
}

// TLS to the node with the request for `command` to `to` sent.
Result<std::unique_ptr<TlsStream>> Open(const Proxy& node, char command, const Endpoint& to) {
  auto address = EncodeSocksAddress(to);
  if (!address) return Fail("trojan: bad destination " + Quote(to.host));
  auto socket = ConnectToServer(node);
  if (!socket) return std::unexpected(socket.error());
  auto tls = TlsStream::Connect(std::move(*socket), node);
  if (!tls) return std::unexpected(tls.error());
  std::string request = PasswordHash(node.password) + "\r\n" + command + *address + "\r\n";
  if (auto ok = (*tls)->Write(request); !ok) return std::unexpected(ok.error());
  return tls;
}

Result<std::unique_ptr<Stream>> DialTrojan(const Proxy& node, const Endpoint& to) {
  auto tls = Open(node, kConnect, to);
  if (!tls) return std::unexpected(tls.error());
  return std::make_unique<TrojanStream>(std::move(*tls), node.name);
}

Result<std::unique_ptr<PacketConn>> TrojanPacketsFor(const Proxy& node) {
  auto tls = Open(node, kUdpAssociate, {.host = "0.0.0.0", .port = 0});
  if (!tls) return std::unexpected(tls.error());
  return std::make_unique<TrojanPackets>(std::move(*tls), node.name);
}

}  // namespace

const Outbound kTrojanOutbound{.type = "trojan",
                               .display_name = "Trojan",
                               .check = CheckTrojan,
                               .dial = DialTrojan,
                               .silence_hint = "wrong password?",
                               .listen_packets = TrojanPacketsFor};

}  // namespace refcore
