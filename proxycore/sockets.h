// Blocking sockets: owned descriptors, TCP and UDP connections with limits, whole reads and writes.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace refcore {

// An owned socket descriptor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  int fd() const { return fd_; }
  int Release();

 private:
  int fd_ = -1;
};

inline constexpr std::chrono::seconds kDialTimeout{10};

varnix::errors::Result<Socket> ConnectTcp(const std::string& host, std::uint16_t port,
                                          std::chrono::milliseconds timeout = kDialTimeout);
// A UDP socket connected to host:port (the first address it resolves to).
varnix::errors::Result<Socket> ConnectUdp(const std::string& host, std::uint16_t port);
// The first address of host:port for datagrams.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
varnix::errors::Result<SocketAddress> ResolveUdp(const std::string& host, std::uint16_t port);

// Whether `text` is an IPv4 or IPv6 address (not a name).
bool IsIpLiteral(const std::string& text);

// How the core looks up the names it meets: the system's resolver, unless the profile's own DNS
// is installed here (null puts the system's back). Addresses never reach it.
using NameLookup =
    std::function<varnix::errors::Result<std::vector<std::string>>(std::string_view host)>;
void SetNameLookup(std::shared_ptr<const NameLookup> lookup);
// The addresses of host:port for sockets of `socktype` (SOCK_STREAM, SOCK_DGRAM), in order.
varnix::errors::Result<std::vector<SocketAddress>> LookupAddresses(const std::string& host,
                                                                   std::uint16_t port,
                                                                   int socktype);
// "host:port" split, the host checked to be a loopback address ("localhost" and an empty host are
// 127.0.0.1); the errors name the address as `what`.
varnix::errors::Result<std::pair<std::string, std::uint16_t>> LoopbackAddress(
    const std::string& address, std::string_view what);
// The numeric host and port of an address.
std::pair<std::string, std::uint16_t> AddressText(const sockaddr* address);

varnix::errors::Status WriteAll(int fd, std::string_view data);
varnix::errors::Status ReadExact(int fd, void* data, std::size_t size);
// Reads up to and including the blank line that ends an HTTP head, one byte at a time so that
// nothing after it is consumed; fails beyond `limit` bytes.
varnix::errors::Result<std::string> ReadHttpHead(int fd, std::size_t limit = 64 * 1024);
// Limits how long one blocking read may wait (0: forever).
void SetReadTimeout(int fd, std::chrono::milliseconds timeout);

}  // namespace refcore
