#include "stream_bridge.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Result;

// An abstract address: no file, and a name no other program can guess.
std::pair<sockaddr_un, socklen_t> AddressOf(const std::string& name) {
  sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  return {address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

bool FromThisProcess(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid == ::getpid();
}

}  // namespace

Result<std::unique_ptr<StreamBridge>> StreamBridge::Open(std::unique_ptr<Stream> remote) {
  auto name = fmt::format("refcore-bridge-{:08x}{:08x}{:08x}{:08x}", ::arc4random(), ::arc4random(),
                          ::arc4random(), ::arc4random());
  Socket listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto [address, size] = AddressOf(name);
  if (listener.fd() < 0 ||
      ::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener.fd(), 4) != 0) {
    return Fail(std::string("bridge: ") + std::strerror(errno));
  }
  return std::unique_ptr<StreamBridge>(
      new StreamBridge(std::move(remote), std::move(listener), std::move(name)));
}

StreamBridge::StreamBridge(std::unique_ptr<Stream> remote, Socket listener, std::string name)
    : remote_(std::move(remote)), listener_(std::move(listener)), name_(std::move(name)) {
  thread_ = std::thread([this] { Serve(); });
}

// Ending the stream ends the copying: the connection's own end is its user's to close.
StreamBridge::~StreamBridge() {
  ::shutdown(listener_.fd(), SHUT_RDWR);
  remote_->Abort();
  thread_.join();
}

Result<Socket> StreamBridge::Connect() const {
  Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto [address, size] = AddressOf(name_);
  if (socket.fd() < 0 || ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), size) != 0) {
    return Fail(std::string("bridge: ") + std::strerror(errno));
  }
  return socket;
}

// Takes the first connection that comes from this process; others are turned away.
void StreamBridge::Serve() {
  for (;;) {
    Socket inner(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (inner.fd() < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    if (!FromThisProcess(inner.fd())) continue;
    Copy(inner.fd());
    return;
  }
}

// Until either side ends: what the connection sends goes to the stream, and the stream's bytes
// come back to it.
void StreamBridge::Copy(int inner) {
  char buffer[16 * 1024];
  for (;;) {
    pollfd fds[2] = {{.fd = inner, .events = POLLIN}, {.fd = remote_->fd(), .events = POLLIN}};
    if (!remote_->HasBuffered() && ::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) {
      ssize_t n = ::recv(inner, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !remote_->Write(std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
    if (fds[1].revents || remote_->HasBuffered()) {
      std::string got;
      auto more = remote_->ReadSome(got, sizeof buffer);
      if (!more || !*more || !WriteAll(inner, got)) return;
    }
  }
}

}  // namespace refcore
