// DIRECT: straight to the destination, TCP and UDP; REJECT: nothing.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "egress.h"
#include "outbounds.h"

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Result;
using varnix::errors::Status;

// One unconnected UDP socket that sends each datagram where it is addressed.
class DirectPackets : public PacketConn {
 public:
  explicit DirectPackets(Socket socket) : socket_(std::move(socket)) {}
  int fd() const override { return socket_.fd(); }

  Status Send(const Datagram& datagram) override {
    auto address = ResolveUdp(datagram.peer.host, datagram.peer.port);
    if (!address) return std::unexpected(address.error());
    if (address->storage.ss_family != AF_INET) return Fail("udp: only IPv4 destinations");
    // While TUN is on, the socket leaves by the interface its first destination would use.
    if (!bound_) KeepOffTun(fd(), address->get());
    bound_ = true;
    if (::sendto(fd(), datagram.payload.data(), datagram.payload.size(), 0, address->get(),
                 address->size) < 0) {
      return Fail(std::string("udp send: ") + std::strerror(errno));
    }
    return {};
  }

  Result<std::optional<Datagram>> Receive() override {
    Datagram out;
    out.payload.resize(kMaxDatagram);
    sockaddr_storage from{};
    socklen_t size = sizeof from;
    ssize_t n = ::recvfrom(fd(), out.payload.data(), out.payload.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) return Fail(std::string("udp receive: ") + std::strerror(errno));
    out.payload.resize(static_cast<std::size_t>(n));
    auto [host, port] = AddressText(reinterpret_cast<sockaddr*>(&from));
    out.peer = {.host = std::move(host), .port = port};
    return out;
  }

 private:
  Socket socket_;
  bool bound_ = false;
};

Result<std::unique_ptr<Stream>> DialDirect(const Proxy&, const Endpoint& to) {
  auto socket = ConnectTcp(to.host, to.port);
  if (!socket) return std::unexpected(socket.error());
  return std::make_unique<SocketStream>(std::move(*socket));
}

Result<std::unique_ptr<PacketConn>> DirectPacketsFor(const Proxy&) {
  Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return Fail(std::string("udp socket: ") + std::strerror(errno));
  return std::make_unique<DirectPackets>(std::move(socket));
}

Result<std::unique_ptr<Stream>> DialReject(const Proxy& node, const Endpoint&) {
  return Fail("rejected by " + node.name);
}

}  // namespace

const Outbound kDirectOutbound{.type = "direct",
                               .display_name = "Direct",
                               .check = nullptr,
                               .dial = DialDirect,
                               .listen_packets = DirectPacketsFor};

const Outbound kRejectOutbound{.type = "reject",
                               .display_name = "Reject",
                               .check = nullptr,
                               .dial = DialReject,
                               .listen_packets = nullptr};

}  // namespace refcore
