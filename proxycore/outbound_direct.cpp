// DIRECT: straight to the destination, TCP and UDP; REJECT: nothing.
#include <netinet/in.h>
#include <sys/epoll.h>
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

// UDP straight to each destination: one unconnected socket per address family, opened at its
// first datagram and bound off the TUN device by the interface that datagram's destination would
// leave by. Both sockets are watched through one epoll descriptor.
class DirectPackets : public PacketConn {
 public:
  explicit DirectPackets(Socket epoll) : epoll_(std::move(epoll)) {}
  int fd() const override { return epoll_.fd(); }

  Status Send(const Datagram& datagram) override {
    auto address = ResolveUdp(datagram.peer.host, datagram.peer.port);
    if (!address) return std::unexpected(address.error());
    auto socket = SocketFor(*address);
    if (!socket) return std::unexpected(socket.error());
    if (::sendto(*socket, datagram.payload.data(), datagram.payload.size(), 0, address->get(),
                 address->size) < 0) {
      return Fail(std::string("udp send: ") + std::strerror(errno));
    }
    return {};
  }

  Result<std::optional<Datagram>> Receive() override {
    epoll_event event{};
    if (::epoll_wait(epoll_.fd(), &event, 1, 0) != 1) return std::nullopt;
    Datagram out;
    out.payload.resize(kMaxDatagram);
    sockaddr_storage from{};
    socklen_t size = sizeof from;
    ssize_t n = ::recvfrom(event.data.fd, out.payload.data(), out.payload.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) return Fail(std::string("udp receive: ") + std::strerror(errno));
    out.payload.resize(static_cast<std::size_t>(n));
    auto [host, port] = AddressText(reinterpret_cast<sockaddr*>(&from));
    out.peer = {.host = std::move(host), .port = port};
    return out;
  }

 private:
  // The socket of the destination's family, opened and bound at its first datagram.
  Result<int> SocketFor(const SocketAddress& to) {
    bool v4 = to.storage.ss_family == AF_INET;
    auto& socket = v4 ? v4_ : v6_;
    if (socket.fd() >= 0) return socket.fd();
    Socket opened(::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (opened.fd() < 0) {
      return Fail(std::string(v4 ? "udp socket: " : "udp socket for IPv6: ") +
                  std::strerror(errno));
    }
    // While TUN is on, the socket leaves by the interface its first destination would use.
    KeepOffTun(opened.fd(), to.get());
    epoll_event event{.events = EPOLLIN, .data = {.fd = opened.fd()}};
    if (::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, opened.fd(), &event) != 0) {
      return Fail(std::string("udp watch: ") + std::strerror(errno));
    }
    socket = std::move(opened);
    return socket.fd();
  }

  Socket epoll_;
  Socket v4_;
  Socket v6_;
};

Result<std::unique_ptr<Stream>> DialDirect(const Proxy&, const Endpoint& to) {
  auto socket = ConnectTcp(to.host, to.port);
  if (!socket) return std::unexpected(socket.error());
  return std::make_unique<SocketStream>(std::move(*socket));
}

Result<std::unique_ptr<PacketConn>> DirectPacketsFor(const Proxy&) {
  Socket epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (epoll.fd() < 0) return Fail(std::string("udp epoll: ") + std::strerror(errno));
  return std::make_unique<DirectPackets>(std::move(epoll));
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
