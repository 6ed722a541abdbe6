// socks5 nodes: CONNECT, and UDP ASSOCIATE for nodes with `udp: true`, with or without a user
// name and password.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "outbounds.h"
#include "socks_address.h"

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Quote;
using varnix::errors::Result;
using varnix::errors::Status;

// A connection to the node past its greeting and, where the node has one, its password check.
Result<Socket> Greet(const Proxy& node) {
  auto conn = ConnectToServer(node);
  if (!conn) return std::unexpected(conn.error());
  int fd = conn->fd();
  // Stays in force when Greet returns, so that it also covers the request that follows; the
  // callers reset it once that is answered.
  SetReadTimeout(fd, kDialTimeout);
  bool with_password = !node.username.empty();
  // Offers exactly one method, 2 for a password or 0 for none, so the node's choice has to be that
  // same number. The explicit length 3 keeps the trailing zero byte, at which a plain literal
  // would end.
  std::string hello =
      with_password ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
  std::uint8_t choice[2];
  if (auto ok = WriteAll(fd, hello); !ok) return std::unexpected(ok.error());
  if (auto ok = ReadExact(fd, choice, 2); !ok) return std::unexpected(ok.error());
  if (choice[0] != 5 || choice[1] != (with_password ? 2 : 0)) {
    return Fail("socks5: no acceptable authentication method");
  }
  if (with_password) {
    // Each length travels in a single byte, so 255 is the longest that can be sent; a longer one
    // would wrap and shift everything after it.
    if (node.username.size() > 255 || node.password.size() > 255)
      return Fail("socks5: credentials too long");
    // Version 1 of the password exchange, then each text behind its length: "bob" with "pw" goes
    // out as 1, 3, "bob", 2, "pw".
    std::string auth = "\x01";
    auth += static_cast<char>(node.username.size());
    auth += node.username;
    auth += static_cast<char>(node.password.size());
    auth += node.password;
    std::uint8_t status[2];
    if (auto ok = WriteAll(fd, auth); !ok) return std::unexpected(ok.error());
    if (auto ok = ReadExact(fd, status, 2); !ok) return std::unexpected(ok.error());
    if (status[1] != 0) return Fail("socks5: authentication failed");
  }
  return conn;
}

// Sends `command` (1 CONNECT, 3 UDP ASSOCIATE) for `to`; the address the node answers with.
Result<Endpoint> Ask(int fd, std::uint8_t command, const Endpoint& to) {
  auto address = EncodeSocksAddress(to);
  if (!address) return Fail("socks5: host name too long");
  std::string request("\x05", 1);
  request += static_cast<char>(command);
  // The reserved zero byte, again with its length spelled out, and then the destination in its
  // encoded form.
  request += std::string("\0", 1) + *address;
  if (auto ok = WriteAll(fd, request); !ok) return std::unexpected(ok.error());
  // Version, reply code, reserved byte and address type. How much follows depends on that type, so
  // the answer is read in steps.
  std::uint8_t reply[4];
  if (auto ok = ReadExact(fd, reply, 4); !ok) return std::unexpected(ok.error());
  if (reply[1] != 0) return Fail("socks5: refused with code " + std::to_string(reply[1]));
  // Gathers the type, any length byte and the rest, so that DecodeSocksAddress gets the address in
  // the layout it reads.
  std::string bound(1, static_cast<char>(reply[3]));
  std::size_t rest = reply[3] == 1 ? 4 : reply[3] == 4 ? 16 : 0;
  if (reply[3] == 3) {
    std::uint8_t length = 0;
    if (auto ok = ReadExact(fd, &length, 1); !ok) return std::unexpected(ok.error());
    bound += static_cast<char>(length);
    rest = length;
  }
  // The two extra bytes are the port: an IPv4 answer leaves 4 + 2 = 6 bytes to read, a 9-letter
  // name 9 + 2 = 11. The count has to be exact, because after a CONNECT the next bytes already
  // belong to the tunnelled connection.
  std::string tail(rest + 2, '\0');
  if (auto ok = ReadExact(fd, tail.data(), tail.size()); !ok) return std::unexpected(ok.error());
  auto decoded = DecodeSocksAddress(bound + tail);
  if (!decoded) return Fail("socks5: the answer's address is malformed");
  return decoded->endpoint;
}

Result<std::unique_ptr<Stream>> DialSocks5(const Proxy& node, const Endpoint& to) {
  auto conn = Greet(node);
  if (!conn) return std::unexpected(conn.error());
  // For CONNECT just the success counts; the address in the answer is not used.
  if (auto asked = Ask(conn->fd(), 1, to); !asked) return std::unexpected(asked.error());
  SetReadTimeout(conn->fd(), std::chrono::milliseconds(0));
  return std::make_unique<SocketStream>(std::move(*conn));
}

// The datagrams of one UDP association: they go to the relay address the node gave, each with
// the SOCKS5 UDP header; the association lasts while its TCP connection does.
class Socks5Packets : public PacketConn {
 public:
  Socks5Packets(Socket control, Socket relay, std::string name)
      : control_(std::move(control)), relay_(std::move(relay)), name_(std::move(name)) {}
  int fd() const override { return relay_.fd(); }

  // A recv of 0 means the node has ended the control connection. Peeking leaves a waiting byte in
  // place, and not waiting makes an idle connection return -1, which counts as open.
  bool Closed() const override {
    char byte = 0;
    return ::recv(control_.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  Status Send(const Datagram& datagram) override {
    auto address = EncodeSocksAddress(datagram.peer);
    if (!address) return Fail("udp: bad destination " + Quote(datagram.peer.host));
    // Two reserved bytes and a fragment number of 0, meaning a whole datagram, come before the
    // address.
    std::string packet = std::string("\0\0\0", 3) + *address + datagram.payload;
    if (::send(fd(), packet.data(), packet.size(), 0) < 0) {
      return Fail(std::string("udp send: ") + std::strerror(errno));
    }
    return {};
  }

  Result<std::optional<Datagram>> Receive() override {
    // Sized for the largest datagram up front, since recv drops whatever does not fit its buffer.
    std::string packet(kMaxDatagram, '\0');
    ssize_t n = ::recv(fd(), packet.data(), packet.size(), 0);
    if (n < 0) return Fail(std::string("udp receive: ") + std::strerror(errno));
    packet.resize(static_cast<std::size_t>(n));
    // RSV RSV FRAG, then the address: fragments are not put together.
    auto from = packet.size() > 3 && packet[2] == 0
                    ? DecodeSocksAddress(std::string_view(packet).substr(3))
                    : std::nullopt;
    if (!from) return Fail("socks5 node " + Quote(name_) + ": a datagram has no address");
    // The address size counts its type and port as well: from an IPv4 peer it is 1 + 4 + 2 = 7, so
    // the payload starts at offset 10.
    return Datagram{.peer = from->endpoint, .payload = packet.substr(3 + from->size)};
  }

 private:
  // No datagram passes over this socket; it is held to keep the association alive and for Closed
  // to watch.
  Socket control_;
  Socket relay_;
  std::string name_;
};

Result<std::unique_ptr<PacketConn>> Socks5PacketsFor(const Proxy& node) {
  auto control = Greet(node);
  if (!control) return std::unexpected(control.error());
  // Zero address and port tell the node that the sender's own UDP address is not known yet.
  auto relay = Ask(control->fd(), 3, {.host = "0.0.0.0", .port = 0});
  if (!relay) return std::unexpected(relay.error());
  // A relay on "any address" is on the node's own.
  if (relay->host == "0.0.0.0" || relay->host == "::") relay->host = node.server;
  auto socket = ConnectUdp(relay->host, relay->port);
  if (!socket) return std::unexpected(socket.error());
  SetReadTimeout(control->fd(), std::chrono::milliseconds(0));
  return std::make_unique<Socks5Packets>(std::move(*control), std::move(*socket), node.name);
}

}  // namespace

const Outbound kSocks5Outbound{.type = "socks5",
                               .display_name = "Socks5",
                               .check = CheckServer,
                               .dial = DialSocks5,
                               .listen_packets = Socks5PacketsFor};

}  // namespace refcore
