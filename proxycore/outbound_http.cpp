// http nodes: CONNECT tunnels, with basic authentication when the node has a user name.
#include <string>
#include <vector>

#include "outbounds.h"

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Result;

// Packs three bytes into 24 bits and writes them as four 6-bit letters: "a:b" is 0x613a62, indices
// 24, 19, 41 and 34, so "YTpi". A short last group is padded, so "a" alone gives "YQ==". The casts
// to unsigned keep bytes from 0x80 up from spilling sign bits into the rest of the chunk.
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

Result<std::unique_ptr<Stream>> DialHttp(const Proxy& node, const Endpoint& to) {
  const std::string& host = to.host;
  const std::uint16_t port = to.port;
  auto conn = ConnectToServer(node);
  if (!conn) return std::unexpected(conn.error());
  int fd = conn->fd();
  SetReadTimeout(fd, kDialTimeout);
  // An IPv6 literal needs brackets to keep its colons apart from the port's: "::1" with port 443
  // becomes "[::1]:443".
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
  auto status_start = head->find(' ');
  // Looks at the three characters after the first space, so "HTTP/1.1 200 OK" passes and a 407
  // fails with its status line as the error text.
  if (status_start == std::string::npos || head->compare(status_start + 1, 3, "200") != 0) {
    return Fail("http proxy: " + head->substr(0, head->find('\r')));
  }
  SetReadTimeout(fd, std::chrono::milliseconds(0));
  return std::make_unique<SocketStream>(std::move(*conn));
}

}  // namespace

// A CONNECT tunnel carries one TCP stream, hence no packet function.
const Outbound kHttpOutbound{.type = "http",
                             .display_name = "Http",
                             .check = CheckServer,
                             .dial = DialHttp,
                             .listen_packets = nullptr};

}  // namespace refcore
