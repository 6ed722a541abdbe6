// trojan nodes: TLS to the server, then the hex SHA-224 of the password, CRLF, a command (1
// CONNECT, 3 UDP ASSOCIATE), the destination's address and CRLF; then the payload. Over UDP
// ASSOCIATE each datagram travels in the stream as its address, its length, CRLF and itself.
#include <openssl/evp.h>

#include "outbounds.h"
#include "socks_address.h"
#include "tls_stream.h"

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

class TrojanPackets : public PacketConn {
 public:
  explicit TrojanPackets(std::unique_ptr<TlsStream> tls) : tls_(std::move(tls)) {}
  int fd() const override { return tls_->fd(); }
  bool HasBuffered() const override { return tls_->HasBuffered(); }
  bool Closed() const override { return closed_; }

  Status Send(const Datagram& datagram) override {
    auto address = EncodeSocksAddress(datagram.peer);
    if (!address || datagram.payload.size() > 0xffff) return Fail("trojan: datagram not sent");
    std::string frame =
        *address + BigEndian(datagram.payload.size(), 2) + "\r\n" + datagram.payload;
    return tls_->Write(frame);
  }

  Result<std::optional<Datagram>> Receive() override {
    auto datagram = ReadFrame();
    if (!datagram) closed_ = true;  // the stream is out of step from here on
    return datagram;
  }

 private:
  Result<Datagram> ReadFrame() {
    // The address's length shows in its first two bytes (a name's length is the second).
    auto head = ReadExact(*tls_, 2);
    if (!head) return std::unexpected(head.error());
    std::size_t address_size = (*head)[0] == 1   ? 7
                               : (*head)[0] == 4 ? 19
                               : (*head)[0] == 3 ? 4 + static_cast<std::uint8_t>((*head)[1])
                                                 : 0;
    if (address_size == 0) return Fail("trojan: a datagram with a malformed address");
    auto rest = ReadExact(*tls_, address_size - 2 + 4);
    if (!rest) return std::unexpected(rest.error());
    std::string frame = *head + *rest;
    auto from = DecodeSocksAddress(frame);
    if (!from) return Fail("trojan: a datagram with a malformed address");
    std::size_t size = static_cast<std::uint8_t>(frame[from->size]) << 8 |
                       static_cast<std::uint8_t>(frame[from->size + 1]);
    auto payload = ReadExact(*tls_, size);
    if (!payload) return std::unexpected(payload.error());
    return Datagram{.peer = from->endpoint, .payload = std::move(*payload)};
  }

  std::unique_ptr<TlsStream> tls_;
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
  return std::make_unique<TrojanPackets>(std::move(*tls));
}

}  // namespace

const Outbound kTrojanOutbound{.type = "trojan",
                               .display_name = "Trojan",
                               .check = CheckTrojan,
                               .dial = DialTrojan,
                               .silence_hint = "wrong password?",
                               .listen_packets = TrojanPacketsFor};

}  // namespace refcore
