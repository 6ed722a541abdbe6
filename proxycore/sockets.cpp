/*
 * Opens, resolves and reads or writes sockets for the rest of the core, reporting failures as
 * Result or Status texts. ConnectTcp and ConnectUdp both get their addresses from LookupAddresses,
 * call KeepOffTun on the new socket and only then connect; the Socket they return owns the
 * descriptor. The one shared state is the installed name lookup, guarded by a mutex and replaced
 * through SetNameLookup. The read and write helpers take a bare descriptor and leave closing it to
 * the caller.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "egress.h"

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Result;
using varnix::errors::Status;

// Connects a non-blocking socket and waits for the handshake at most until `timeout`.
Status ConnectWithin(int fd, const sockaddr* address, socklen_t length,
                     std::chrono::milliseconds timeout) {
  // The old flags come back only on success, so callers get a blocking socket. After a failure the
  // socket stays non-blocking, and ConnectTcp closes it.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, address, length) != 0) {
    if (errno != EINPROGRESS) return Fail(std::strerror(errno));
    pollfd wait{.fd = fd, .events = POLLOUT};
    int ready = ::poll(&wait, 1, static_cast<int>(timeout.count()));
    if (ready == 0) return Fail("i/o timeout");
    // Writability only says that the handshake ended; SO_ERROR tells whether it succeeded, with 0
    // for connected.
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (ready < 0 || error != 0) return Fail(std::strerror(ready < 0 ? errno : error));
  }
  ::fcntl(fd, F_SETFL, flags);
  return {};
}

std::mutex lookup_mutex;
std::shared_ptr<const NameLookup> installed_lookup;

// Hands out a shared copy, so the lookup runs without the mutex held and stays alive if
// SetNameLookup replaces it meanwhile.
std::shared_ptr<const NameLookup> InstalledLookup() {
  std::lock_guard lock(lookup_mutex);
  return installed_lookup;
}

// getaddrinfo's answer for host:port; `flags` AI_NUMERICHOST when host is an address.
Result<std::vector<SocketAddress>> SystemLookup(const std::string& host, std::uint16_t port,
                                                int socktype, int flags) {
  addrinfo hints{};
  // Without a socket type getaddrinfo would list an address once per type. The family stays unset,
  // so IPv4 and IPv6 both come back.
  hints.ai_socktype = socktype;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); rc != 0) {
    return Fail(::gai_strerror(rc));
  }
  std::vector<SocketAddress> out;
  for (auto* ai = list; ai; ai = ai->ai_next) {
    SocketAddress address;
    std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
    address.size = ai->ai_addrlen;
    out.push_back(address);
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace

bool IsIpLiteral(const std::string& text) {
  unsigned char raw[16];
  return ::inet_pton(AF_INET, text.c_str(), raw) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), raw) == 1;
}

// Null goes back to the system resolver for later lookups.
void SetNameLookup(std::shared_ptr<const NameLookup> lookup) {
  std::lock_guard lock(lookup_mutex);
  installed_lookup = std::move(lookup);
}

Result<std::vector<SocketAddress>> LookupAddresses(const std::string& host, std::uint16_t port,
                                                   int socktype) {
  // Literals are settled first and never reach the installed lookup. That lookup, when set,
  // replaces the system resolver: its error is returned, with no second try through getaddrinfo.
  if (auto numeric = SystemLookup(host, port, socktype, AI_NUMERICHOST)) return numeric;
  auto lookup = InstalledLookup();
  if (!lookup) return SystemLookup(host, port, socktype, 0);
  auto found = (*lookup)(host);
  if (!found) return std::unexpected(found.error());
  std::vector<SocketAddress> out;
  for (const auto& text : *found) {
    // The lookup answers in text, so each entry is parsed as a literal to gain its port and socket
    // type. Entries that do not parse are skipped; if none is left, the call fails, so a success
    // holds at least one address.
    if (auto address = SystemLookup(text, port, socktype, AI_NUMERICHOST)) {
      out.insert(out.end(), address->begin(), address->end());
    }
  }
  if (out.empty()) return Fail("no address");
  return out;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

// Ownership passes to the caller; the -1 left behind keeps the destructor from closing the
// descriptor.
int Socket::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<Socket> ConnectTcp(const std::string& host, std::uint16_t port,
                          std::chrono::milliseconds timeout) {
  auto addresses = LookupAddresses(host, port, SOCK_STREAM);
  if (!addresses) return Fail("dial " + host + ": " + addresses.error().Text());
  std::string last_error = "no address";
  // Addresses are tried in order until one connects, each with the full timeout: three silent
  // addresses at 5 s take 15 s. An abandoned socket closes as its loop pass ends.
  for (const auto& address : *addresses) {
    Socket socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) continue;
    KeepOffTun(socket.fd(), address.get());
    if (auto ok = ConnectWithin(socket.fd(), address.get(), address.size, timeout); !ok) {
      last_error = ok.error().Text();
      continue;
    }
    // Turns off Nagle's algorithm, so small writes are not held back to be merged.
    int one = 1;
    ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return socket;
  }
  return Fail("dial " + host + ":" + std::to_string(port) + ": " + last_error);
}

Result<SocketAddress> ResolveUdp(const std::string& host, std::uint16_t port) {
  auto addresses = LookupAddresses(host, port, SOCK_DGRAM);
  if (!addresses) return Fail("resolve " + host + ": " + addresses.error().Text());
  // front() relies on LookupAddresses failing rather than returning an empty list.
  return addresses->front();
}

Result<Socket> ConnectUdp(const std::string& host, std::uint16_t port) {
  auto address = ResolveUdp(host, port);
  if (!address) return std::unexpected(address.error());
  Socket socket(::socket(address->storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return Fail(std::string("udp socket: ") + std::strerror(errno));
  KeepOffTun(socket.fd(), address->get());
  // Connecting a datagram socket sends nothing. It fixes the peer, so plain send works and
  // datagrams from other senders are not delivered.
  if (::connect(socket.fd(), address->get(), address->size) != 0) {
    return Fail("udp " + host + ":" + std::to_string(port) + ": " + std::strerror(errno));
  }
  return socket;
}

Result<std::pair<std::string, std::uint16_t>> LoopbackAddress(const std::string& address,
                                                              std::string_view what) {
  auto named = std::string(what) + " " + address;
  // The last colon splits off the port, so "[::1]:7890" gives "[::1]", then "::1" without
  // brackets. ":7890" has an empty host and becomes 127.0.0.1.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Fail(named + " has no port");
  std::string host = address.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  if (!host.starts_with("127.") && host != "::1") return Fail(named + " is not a loopback address");
  unsigned port = 0;
  auto text = std::string_view(address).substr(colon + 1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The end check refuses trailing text such as "80x"; an empty port already fails in from_chars.
  // Port 0 is accepted.
  if (ec != std::errc() || end != text.data() + text.size() || port > 65535) {
    return Fail(named + " has a bad port");
  }
  return std::pair{host, static_cast<std::uint16_t>(port)};
}

std::pair<std::string, std::uint16_t> AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {  // an IPv4 peer of a dual-stack socket
      ::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
      return {text, ntohs(v6->sin6_port)};
    }
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return {text, ntohs(v6->sin6_port)};
  }
  // A family other than AF_INET6 is read as IPv4, so callers must pass one of the two.
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
  ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return {text, ntohs(v4->sin_port)};
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an EPIPE error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(std::string("write: ") + std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status ReadExact(int fd, void* data, std::size_t size) {
  auto* out = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // A close before all the bytes arrive is a failure, even when some were already stored in
    // data.
    if (n == 0) return Fail("read: connection closed");
    if (n < 0) return Fail(std::string("read: ") + std::strerror(errno));
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> ReadHttpHead(int fd, std::size_t limit) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() >= limit) return Fail("http head too large");
    char c;
    // One byte at a time, so that nothing after the blank line is consumed and the next reader
    // finds the body or tunnel data intact.
    if (auto ok = ReadExact(fd, &c, 1); !ok) return std::unexpected(ok.error());
    head += c;
  }
  return head;
}

void SetReadTimeout(int fd, std::chrono::milliseconds timeout) {
  // 1500 ms becomes 1 s and 500000 us. Zero means no timeout; once a set one expires, ReadExact
  // returns a read error.
  timeval tv{.tv_sec = static_cast<time_t>(timeout.count() / 1000),
             .tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace refcore
