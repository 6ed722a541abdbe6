/*
 * Small process-level services: testing or picking a TCP port, generating a random password, and
 * restarting the program. A restart has separate steps that share state here: the arguments are
 * stored beforehand, RestartAfterQuit sets a flag and signals this process, and Restart launches
 * the new copy. Failures with no way to continue abort the program through Fatal.
 */
#include "os/process.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "logging/logging.h"
#include "os/paths.h"
#include "run/run.h"

namespace varnix::os {
namespace {

// perror prints the current errno, so call this before anything else can change it.
[[noreturn]] void Fatal(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

errors::Result<std::uint16_t> ListenOnce(const std::string& ip, std::uint16_t port) {
  auto where = fmt::format("{}:{}", ip, port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    return errors::Fail("listen tcp " + where + ": not an IPv4 address");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errors::FromErrno("socket", where, errno));
  // As servers bind: a port whose old connections linger in TIME_WAIT counts as free.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  socklen_t len = sizeof(addr);
  errors::Result<std::uint16_t> result;
  // The calls run in order and stop at the first failure, leaving its errno for the message.
  // getsockname overwrites `addr` with the bound address, so a request for port 0 returns the port
  // assigned.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    result = std::unexpected(errors::FromErrno("listen tcp", where, errno));
  } else {
    result = ntohs(addr.sin_port);
  }
  ::close(fd);
  return result;
}

std::uint16_t PickPort() {
  auto port = ListenOnce("127.0.0.1", 0);
  if (!port) Fatal("pick port: listen on 127.0.0.1:0");
  return *port;
}

std::string GeneratePassword() {
  std::array<unsigned char, 16> uuid{};
  // getrandom may deliver fewer bytes than asked or be interrupted, so the loop continues from
  // what it has.
  for (size_t got = 0; got < uuid.size();) {
    ssize_t n = ::getrandom(uuid.data() + got, uuid.size() - got, 0);
    if (n < 0 && errno != EINTR) Fatal("generate password: random source");
    if (n > 0) got += static_cast<size_t>(n);
  }
  // The masks keep the random low bits and fix the high ones: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF in byte 8.
  uuid[6] = (uuid[6] & 0x0f) | 0x40;  // version 4
  uuid[8] = (uuid[8] & 0x3f) | 0x80;  // RFC 4122 variant
  std::string hex;
  // Two digits per byte, zeros included, so the result is 32 characters without dashes.
  for (auto byte : uuid) hex += fmt::format("{:02x}", byte);
  return hex;
}

namespace {
std::vector<std::string>& RestartArguments() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

void SetRestartArguments(std::vector<std::string> args) {
  RestartArguments() = std::move(args);
}

namespace {
std::atomic<bool> restart_requested{false};
}  // namespace

void RestartAfterQuit() {
  // Set before the signal is sent, so that shutdown code started by SIGTERM already sees the
  // request.
  restart_requested = true;
  ::kill(::getpid(), SIGTERM);
}

bool RestartRequested() {
  return restart_requested;
}

void Restart() {
  // Without an earlier SetRestartArguments the new copy starts with an empty argument list.
  auto pid = run::Start({.path = GetExePath(), .args = RestartArguments()},
                        logging::ChildStdoutFd(), logging::ChildStderrFd());
  (void)pid;  // not waited for: the caller exits right after
}

}  // namespace varnix::os
