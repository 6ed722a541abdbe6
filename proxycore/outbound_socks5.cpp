// socks5 nodes: CONNECT, with or without a user name and password.
#include <string>
#include <vector>

#include "outbounds.h"

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Result;

Result<std::unique_ptr<Stream>> DialSocks5(const Proxy& node, const Endpoint& to) {
  const std::string& host = to.host;
  const std::uint16_t port = to.port;
  auto conn = ConnectToServer(node);
  if (!conn) return std::unexpected(conn.error());
  int fd = conn->fd();
  SetReadTimeout(fd, kDialTimeout);
  bool with_password = !node.username.empty();
  std::string hello =
      with_password ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
  std::uint8_t choice[2];
  if (auto ok = WriteAll(fd, hello); !ok) return std::unexpected(ok.error());
  if (auto ok = ReadExact(fd, choice, 2); !ok) return std::unexpected(ok.error());
  if (choice[0] != 5 || choice[1] != (with_password ? 2 : 0)) {
    return Fail("socks5: no acceptable authentication method");
  }
  if (with_password) {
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
  std::string request("\x05\x01\x00\x03", 4);
  request += static_cast<char>(host.size());
  request += host;
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  if (auto ok = WriteAll(fd, request); !ok) return std::unexpected(ok.error());
  std::uint8_t reply[4];
  if (auto ok = ReadExact(fd, reply, 4); !ok) return std::unexpected(ok.error());
  if (reply[1] != 0) return Fail("socks5: connect refused with code " + std::to_string(reply[1]));
  std::size_t rest = reply[3] == 1 ? 4 : reply[3] == 4 ? 16 : 0;
  if (reply[3] == 3) {
    std::uint8_t length = 0;
    if (auto ok = ReadExact(fd, &length, 1); !ok) return std::unexpected(ok.error());
    rest = length;
  }
  std::vector<std::uint8_t> bound(rest + 2);
  if (auto ok = ReadExact(fd, bound.data(), bound.size()); !ok) return std::unexpected(ok.error());
  SetReadTimeout(fd, std::chrono::milliseconds(0));
  return std::make_unique<SocketStream>(std::move(*conn));
}

}  // namespace

const Outbound kSocks5Outbound{.type = "socks5",
                               .display_name = "Socks5",
                               .check = CheckServer,
                               .dial = DialSocks5,
                               .listen_packets = nullptr};

}  // namespace refcore
