/*
 * Opens a TCP and a UDP socket on one loopback address and feeds the queries of both to the same
 * answerer. Open binds both sockets before the constructor starts two threads, one receiving
 * datagrams and one accepting clients; the answering itself runs on the shared ConnectionThreads.
 * The destructor sets a flag, wakes both threads and joins them, while answers under way finish on
 * their own.
 */
#include "dns_listener.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "dns_wire.h"
#include "stream.h"

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Result;

// Datagrams answered at once; more are dropped, as a busy server does.
constexpr int kMaxInFlight = 64;
// A TCP client silent for this long is let go.
constexpr std::chrono::seconds kIdleTimeout{10};

// The family comes from the address, so IPv4 and IPv6 bind alike; only a stream socket is also put
// to listening.
Result<Socket> Bound(const SocketAddress& address, int type) {
  Socket socket(::socket(address.storage.ss_family, type | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (socket.fd() < 0 || ::bind(socket.fd(), address.get(), address.size) != 0 ||
      (type == SOCK_STREAM && ::listen(socket.fd(), SOMAXCONN) != 0)) {
    return Fail(std::strerror(errno));
  }
  return socket;
}

// Framed queries (RFC 1035, 4.2.2) answered in order until the client ends or falls silent.
void ServeConnection(int fd, const DnsListener::Answerer& answer) {
  SetReadTimeout(fd, kIdleTimeout);
  for (;;) {
    std::uint8_t length[2];
    if (!ReadExact(fd, length, 2)) return;
    // The length comes high byte first: 0x01 0x2c gives 1 << 8 | 44 = 300 bytes to read.
    std::string query(static_cast<std::size_t>(length[0] << 8 | length[1]), '\0');
    if (!ReadExact(fd, query.data(), query.size())) return;
    auto reply = answer(query);
    // A failed or oversized reply ends the connection, with nothing written for that query.
    if (!reply || reply->size() > kMaxDnsMessage) return;
    if (!WriteAll(fd, BigEndian(reply->size(), 2) + *reply)) return;
  }
}

}  // namespace

Result<std::unique_ptr<DnsListener>> DnsListener::Open(const std::string& address, Answerer answer,
                                                       ConnectionThreads& threads) {
  auto loopback = LoopbackAddress(address, "dns listen address");
  if (!loopback) return std::unexpected(loopback.error());
  auto [host, port] = *loopback;
  auto where = LookupAddresses(host, port, SOCK_STREAM);
  if (!where) return Fail("dns listen address " + address + ": " + where.error().Text());
  auto fail = [&](const std::string& why) {
    return Fail(fmt::format("listen {}: {}", address, why));
  };
  auto tcp = Bound(where->front(), SOCK_STREAM);
  if (!tcp) return fail(tcp.error().Text());
  // Port 0: the UDP socket takes the port the TCP one got.
  SocketAddress taken = where->front();
  ::getsockname(tcp->fd(), reinterpret_cast<sockaddr*>(&taken.storage), &taken.size);
  auto udp = Bound(taken, SOCK_DGRAM);
  if (!udp) return fail(udp.error().Text());
  auto [bound_host, bound_port] = AddressText(taken.get());
  // An IPv6 host has colons of its own, so brackets keep the port apart, as in "[::1]:1053".
  auto text = bound_host.find(':') != std::string::npos
                  ? fmt::format("[{}]:{}", bound_host, bound_port)
                  : fmt::format("{}:{}", bound_host, bound_port);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<DnsListener>(new DnsListener(std::make_shared<Socket>(std::move(*udp)),
                                                      std::move(*tcp), text, std::move(answer),
                                                      threads));
}

DnsListener::DnsListener(std::shared_ptr<Socket> udp, Socket tcp, std::string address,
                         Answerer answer, ConnectionThreads& threads)
    : udp_(std::move(udp)),
      tcp_(std::move(tcp)),
      address_(std::move(address)),
      answer_(std::move(answer)),
      threads_(threads) {
  // The threads start in the body, when every member they use has been initialised.
  datagrams_ = std::thread([this] { ServeDatagrams(); });
  connections_ = std::thread([this] { AcceptConnections(); });
}

DnsListener::~DnsListener() {
  // Set before the shutdown, so that the receive it wakes finds the flag and leaves its loop
  // instead of trying again.
  stopping_ = true;
  // Wakes the blocked receive and accept.
  ::shutdown(udp_->fd(), SHUT_RDWR);
  ::shutdown(tcp_.fd(), SHUT_RDWR);
  datagrams_.join();
  connections_.join();
}

void DnsListener::ServeDatagrams() {
  for (;;) {
    std::string query(kMaxDnsMessage, '\0');
    SocketAddress from;
    // recvfrom takes the size as the room for the sender's address and overwrites it with the
    // length used, so each datagram needs it set afresh.
    from.size = sizeof from.storage;
    ssize_t n = ::recvfrom(udp_->fd(), query.data(), query.size(), 0,
                           reinterpret_cast<sockaddr*>(&from.storage), &from.size);
    if (stopping_) return;
    if (n < 0) continue;  // nothing taken (an interruption)
    // Only this thread adds to the count and the answers only subtract, so testing first and
    // adding later cannot overshoot the limit.
    if (*in_flight_ >= kMaxInFlight) continue;
    query.resize(static_cast<std::size_t>(n));
    ++*in_flight_;
    // The task holds copies and shared pointers, not `this`, because the listener may be gone
    // before the answer is ready.
    threads_.Run(
        [udp = udp_, answer = answer_, in_flight = in_flight_, query = std::move(query), from] {
          if (auto reply = answer(query)) {
            ::sendto(udp->fd(), reply->data(), reply->size(), 0, from.get(), from.size);
          }
          --*in_flight;
        });
  }
}

void DnsListener::AcceptConnections() {
  threads_.AcceptEach(tcp_.fd(), [answer = answer_](ConnectionThreads::Client& client) {
    ServeConnection(client.fd(), answer);
  });
}

}  // namespace refcore
