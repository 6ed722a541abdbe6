// The name a captured connection asks for, read from its first bytes: the server name of a TLS
// ClientHello, or the Host of an HTTP request. The TUN mode routes a connection that reached the
// device by an IP address by that name, so that domain rules apply to it too.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace refcore {

enum class Sniffed {
  kName,      // `name` holds the name asked for
  kNone,      // the bytes are complete and name nothing (another protocol, no server name)
  kNeedMore,  // a TLS record or HTTP head that has not arrived whole yet
};

struct SniffResult {
  Sniffed verdict = Sniffed::kNone;
  std::string name;
};

// What `first_bytes` (the start of what the client sent) name. A name that is no host name (an IP
// literal, a bad character, too long) counts as none.
SniffResult SniffHost(std::string_view first_bytes);

// Whether connections to `port` are sniffed: the ports of HTTP and TLS, whose clients speak first.
bool SniffedPort(int port);

// The name the client on `fd` asks for, looked at without consuming it (MSG_PEEK), waiting at most
// `wait` for the bytes that carry it; none when they do not come or name nothing.
std::optional<std::string> PeekHost(int fd, std::chrono::milliseconds wait);

}  // namespace refcore
