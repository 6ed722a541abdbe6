// DIRECT: straight to the destination, TCP and UDP; REJECT: nothing.
#include <netinet/in.h>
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

// An IPv4 address as IPv6 sees it (::ffff:a.b.c.d), for a dual-stack socket.
SocketAddress MappedToIpv6(const SocketAddress& address) {
  if (address.storage.ss_family != AF_INET) return address;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
  SocketAddress mapped;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&mapped.storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = v4->sin_port;
  v6->sin6_addr.s6_addr[10] = v6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&v6->sin6_addr.s6_addr[12], &v4->sin_addr, 4);
  mapped.size = sizeof(sockaddr_in6);
  return mapped;
}

// One unconnected UDP socket that sends each datagram where it is addressed: dual-stack, or IPv4
// alone on a machine without IPv6.
class DirectPackets : public PacketConn {
 public:
  DirectPackets(Socket socket, bool dual_stack)
      : socket_(std::move(socket)), dual_stack_(dual_stack) {}
  int fd() const override { return socket_.fd(); }

  Status Send(const Datagram& datagram) override {
    auto address = ResolveUdp(datagram.peer.host, datagram.peer.port);
    if (!address) return std::unexpected(address.error());
    if (address->storage.ss_family != AF_INET && !dual_stack_) {
      return Fail("udp: this machine has no IPv6");
    }
    // While TUN is on, the socket leaves by the interface its first destination would use.
    if (!bound_) KeepOffTun(fd(), address->get());
    bound_ = true;
    auto to = dual_stack_ ? MappedToIpv6(*address) : *address;
    if (::sendto(fd(), datagram.payload.data(), datagram.payload.size(), 0, to.get(), to.size) <
        0) {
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
  bool dual_stack_;
  bool bound_ = false;
};

Result<std::unique_ptr<Stream>> DialDirect(const Proxy&, const Endpoint& to) {
  auto socket = ConnectTcp(to.host, to.port);
  if (!socket) return std::unexpected(socket.error());
  return std::make_unique<SocketStream>(std::move(*socket));
}

Result<std::unique_ptr<PacketConn>> DirectPacketsFor(const Proxy&) {
  Socket dual(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int v6_only = 0;
  if (dual.fd() >= 0 &&
      ::setsockopt(dual.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) == 0) {
    return std::make_unique<DirectPackets>(std::move(dual), true);
  }
  Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return Fail(std::string("udp socket: ") + std::strerror(errno));
  return std::make_unique<DirectPackets>(std::move(socket), false);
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
