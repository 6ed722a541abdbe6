/*
 * Opens TCP connections to a target, either directly or through a SOCKS5 or HTTP proxy, and
 * supplies the read and write helpers for the handshakes. Dial chooses the way by the node's type;
 * both proxy ways first connect to the node with ConnectTcp and then ask it for the target. A read
 * timeout is set for the handshake and lifted before the socket is handed over. Socket owns the
 * descriptor, so an early return with an error closes it.
 */
#include "outbound.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "egress.h"

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Result;
using varnix::errors::Status;

// Three bytes become four characters, and a short last group is padded: "Ma" gives "TWE=". The
// casts to unsigned keep bytes above 0x7f from spreading their sign bit over the chunk.
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t chunk = static_cast<std::uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) chunk |= static_cast<std::uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) chunk |= static_cast<std::uint8_t>(in[i + 2]);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

// Connects a non-blocking socket and waits for the handshake at most until `timeout`.
Status ConnectWithin(int fd, const sockaddr* address, socklen_t length,
                     std::chrono::milliseconds timeout) {
  // The flags are put back after success, so callers get a blocking socket again. After a failure
  // they are not, and ConnectTcp drops that socket.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, address, length) != 0) {
    if (errno != EINPROGRESS) return Fail(std::strerror(errno));
    pollfd wait{.fd = fd, .events = POLLOUT};
    int ready = ::poll(&wait, 1, static_cast<int>(timeout.count()));
    if (ready == 0) return Fail("i/o timeout");
    // Writable means that the attempt is over, not that it succeeded; SO_ERROR tells which.
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (ready < 0 || error != 0) return Fail(std::strerror(ready < 0 ? errno : error));
  }
  ::fcntl(fd, F_SETFL, flags);
  return {};
}

Result<Socket> DialSocks5(const Proxy& node, const std::string& host, std::uint16_t port) {
  auto conn = ConnectTcp(node.server, node.port);
  if (!conn) return conn;
  int fd = conn->fd();
  // The limit holds for a single recv, not for the handshake as a whole.
  SetReadTimeout(fd, kDialTimeout);
  bool with_password = !node.username.empty();
  // The explicit lengths keep the zero byte, at which a plain C string would end. One method is
  // offered, 2 for a password or 0 for none, so the answer must name that same one.
  std::string hello =
      with_password ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
  std::uint8_t choice[2];
  if (auto ok = WriteAll(fd, hello); !ok) return std::unexpected(ok.error());
  if (auto ok = ReadExact(fd, choice, 2); !ok) return std::unexpected(ok.error());
  if (choice[0] != 5 || choice[1] != (with_password ? 2 : 0)) {
    return Fail("socks5: no acceptable authentication method");
  }
  if (with_password) {
    // Each length is sent in one byte. User "ab" with password "xyz" goes out as 1, 2, "ab", 3,
    // "xyz".
    if (node.username.size() > 255 || node.password.size() > 255)
      return Fail("socks5: credentials too long");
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
  if (host.size() > 255) return Fail("socks5: host name too long");
  // The last byte, 3, announces a host name, so the proxy does the lookup. An IP address is sent
  // as text in the same way.
  std::string request("\x05\x01\x00\x03", 4);
  request += static_cast<char>(host.size());
  request += host;
  // High byte first: port 443 is sent as 0x01 0xbb.
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  if (auto ok = WriteAll(fd, request); !ok) return std::unexpected(ok.error());
  std::uint8_t reply[4];
  if (auto ok = ReadExact(fd, reply, 4); !ok) return std::unexpected(ok.error());
  if (reply[1] != 0) return Fail("socks5: connect refused with code " + std::to_string(reply[1]));
  // The reply ends with an address whose size depends on its type: 4 bytes for IPv4, 16 for IPv6,
  // or a name led by its own length byte.
  std::size_t rest = reply[3] == 1 ? 4 : reply[3] == 4 ? 16 : 0;
  if (reply[3] == 3) {
    std::uint8_t length = 0;
    if (auto ok = ReadExact(fd, &length, 1); !ok) return std::unexpected(ok.error());
    rest = length;
  }
  // Two more bytes hold the port. The values are not used, but left unread they would reach the
  // client as the target's first data.
  std::vector<std::uint8_t> bound(rest + 2);
  if (auto ok = ReadExact(fd, bound.data(), bound.size()); !ok) return std::unexpected(ok.error());
  SetReadTimeout(fd, std::chrono::milliseconds(0));
  return conn;
}

Result<Socket> DialHttp(const Proxy& node, const std::string& host, std::uint16_t port) {
  auto conn = ConnectTcp(node.server, node.port);
  if (!conn) return conn;
  int fd = conn->fd();
  SetReadTimeout(fd, kDialTimeout);
  // An IPv6 address needs brackets to set its colons apart from the port's: "::1" and 443 give
  // "[::1]:443".
  std::string authority =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!node.username.empty()) {
    request += "Proxy-Authorization: Basic " + Base64(node.username + ":" + node.password) + "\r\n";
  }
  request += "\r\n";
  if (auto ok = WriteAll(fd, request); !ok) return std::unexpected(ok.error());
  auto head = ReadHttpHead(fd);
  if (!head) return std::unexpected(head.error());
  // In "HTTP/1.1 200 OK" the first space is at 8, so the code is compared from 9. An answer other
  // than 200 fails with the status line as its text.
  auto status_start = head->find(' ');
  if (status_start == std::string::npos || head->compare(status_start + 1, 3, "200") != 0) {
    return Fail("http proxy: " + head->substr(0, head->find('\r')));
  }
  SetReadTimeout(fd, std::chrono::milliseconds(0));
  return conn;
}

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check, a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

// The caller must close the result; the -1 left behind stops the destructor from doing so.
int Socket::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<Socket> ConnectTcp(const std::string& host, std::uint16_t port,
                          std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); rc != 0) {
    return Fail("dial " + host + ": " + ::gai_strerror(rc));
  }
  // Addresses are tried in the resolver's order, each with the full timeout. If all fail, the
  // error is that of the last connect tried, or this text if no socket could be made.
  std::string last_error = "no address";
  for (auto* ai = list; ai; ai = ai->ai_next) {
    Socket socket(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (socket.fd() < 0) continue;
    // Must come before the connect, which already sends packets.
    KeepOffTun(socket.fd(), ai->ai_addr);
    if (auto ok = ConnectWithin(socket.fd(), ai->ai_addr, ai->ai_addrlen, timeout); !ok) {
      last_error = ok.error().Text();
      continue;
    }
    int one = 1;
    ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(list);
    return socket;
  }
  ::freeaddrinfo(list);
  return Fail("dial " + host + ":" + std::to_string(port) + ": " + last_error);
}

Result<Socket> Dial(const Proxy& node, const std::string& host, std::uint16_t port) {
  if (node.type == "direct") return ConnectTcp(host, port);
  if (node.type == "socks5") return DialSocks5(node, host, port);
  if (node.type == "http") return DialHttp(node, host, port);
  if (node.type == "reject") return Fail("rejected by " + node.name);
  return Fail("proxy type " + varnix::errors::Quote(node.type) + " is not supported");
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process.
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
    if (n == 0) return Fail("read: connection closed");
    // A read timeout set by SetReadTimeout also ends here, as recv then fails with EAGAIN.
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
    // Reading byte by byte stops exactly at the blank line, so tunnel data right behind it stays
    // in the socket for the relay.
    char c;
    if (auto ok = ReadExact(fd, &c, 1); !ok) return std::unexpected(ok.error());
    head += c;
  }
  return head;
}

void SetReadTimeout(int fd, std::chrono::milliseconds timeout) {
  // 1500 ms becomes 1 s and 500000 µs; zero means waiting without limit.
  timeval tv{.tv_sec = static_cast<time_t>(timeout.count() / 1000),
             .tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace refcore
