/*
 * Runs a SOCKS5 proxy for tests on a loopback port chosen by the kernel. The constructor opens the
 * listener and starts one accepting thread, which gives each client a thread of its own. That
 * thread answers the greeting, reads the CONNECT request, dials the target and relays bytes until
 * one side ends. The mutex guards the lists of client sockets and threads, and the destructor
 * relies on a strict order of shutdown, join and close.
 */
#include "socks5_node.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

namespace varnix::testing {
namespace {

// A stream socket may hand over fewer bytes than asked, so this loops until the count is met. End
// of stream and errors both give false, and a size of zero succeeds without reading.
bool ReadExact(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  while (size > 0) {
    auto n = ::recv(fd, bytes, size, 0);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the whole test process.
    auto n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Tries the resolved addresses, IPv4 or IPv6, in order until one connects. The caller owns the
// returned descriptor; -1 means that resolving or every connect failed.
int ConnectTo(const std::string& host, std::uint16_t port) {
  addrinfo hints{.ai_family = AF_UNSPEC, .ai_socktype = SOCK_STREAM};
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (auto* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      // Back to -1 so that the loop tries the next address and a closed descriptor is never
      // returned.
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// The destination of a CONNECT request, after the greeting was answered.
bool ReadConnect(int fd, std::string& host, std::uint16_t& port) {
  std::array<unsigned char, 4> head{};
  // The request must carry version 5 and command 1, CONNECT. The reserved third byte is read but
  // not checked.
  if (!ReadExact(fd, head.data(), head.size()) || head[0] != 5 || head[1] != 1) return false;
  if (head[3] == 1 || head[3] == 4) {
    std::array<unsigned char, 16> address{};
    // Address type 1 is IPv4 with 4 bytes, type 4 is IPv6 with 16. Both become text so that
    // ConnectTo can treat them like a host name.
    bool v4 = head[3] == 1;
    if (!ReadExact(fd, address.data(), v4 ? 4 : 16)) return false;
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v4 ? AF_INET : AF_INET6, address.data(), text, sizeof text);
    host = text;
  } else if (head[3] == 3) {
    unsigned char length = 0;
    if (!ReadExact(fd, &length, 1)) return false;
    // The length is a single byte, so a name has at most 255 characters and needs no further
    // limit.
    host.resize(length);
    if (!ReadExact(fd, host.data(), length)) return false;
  } else {
    return false;
  }
  std::array<unsigned char, 2> port_bytes{};
  if (!ReadExact(fd, port_bytes.data(), 2)) return false;
  // The port arrives high byte first: 31 and 144 give 31 * 256 + 144 = 8080.
  port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
  return true;
}

// Copies both ways until either side closes.
void Relay(int a, int b) {
  std::array<pollfd, 2> fds{pollfd{a, POLLIN, 0}, pollfd{b, POLLIN, 0}};
  std::array<char, 16384> buffer{};
  while (::poll(fds.data(), fds.size(), -1) > 0) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Hang-ups and errors also set revents, and the recv below then reports them as zero or a
      // negative count, which ends the relay.
      if (fds[i].revents == 0) continue;
      auto n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
      if (n <= 0 || !WriteAll(fds[1 - i].fd, buffer.data(), static_cast<std::size_t>(n))) return;
    }
  }
}

}  // namespace

Socks5Node::Socks5Node() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 16);
  // Port 0 was bound, so the real port has to be read back before port() can report it.
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because the thread uses the listener as soon as it runs.
  accepting_ = std::thread([this] { Accept(); });
}

// Shutting down the listener wakes the blocked accept, and after the join no new client can be
// added. Shutting down the clients then wakes their threads. The descriptors are closed after
// those threads are joined, so a number can't be reused while a thread still works with it. Serve
// never takes the mutex, so joining under the lock can't deadlock.
Socks5Node::~Socks5Node() {
  ::shutdown(listener_, SHUT_RDWR);
  accepting_.join();
  ::close(listener_);
  std::lock_guard lock(mutex_);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  for (auto& thread : threads_) thread.join();
  for (int fd : open_) ::close(fd);
}

void Socks5Node::Accept() {
  for (;;) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::lock_guard lock(mutex_);
    // The socket is listed before its thread starts, under one lock, so the destructor finds both.
    open_.push_back(client);
    threads_.emplace_back([this, client] { Serve(client); });
  }
}

void Socks5Node::Serve(int client) {
  std::array<unsigned char, 2> greeting{};
  std::array<unsigned char, 255> methods{};
  if (!ReadExact(client, greeting.data(), 2) || greeting[0] != 5 ||
      !ReadExact(client, methods.data(), greeting[1])) {
    return;
  }
  const unsigned char no_auth[] = {5, 0};
  std::string host;
  std::uint16_t port = 0;
  if (!WriteAll(client, no_auth, sizeof no_auth) || !ReadConnect(client, host, port)) return;
  int target = ConnectTo(host, port);
  unsigned char reply[] = {5, static_cast<unsigned char>(target < 0 ? 5 : 0), 0, 1, 0, 0, 0, 0, 0,
                           0};
  if (WriteAll(client, reply, sizeof reply) && target >= 0) {
    // Counted after the success reply is written, so a target that couldn't be reached doesn't
    // raise the count.
    ++connections_;
    Relay(client, target);
  }
  if (target >= 0) ::close(target);
  ::shutdown(client, SHUT_RDWR);
}

}  // namespace varnix::testing
