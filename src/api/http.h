// Transport-free HTTP messages of the local API: the window shell, the dev host and the daemon's
// socket server all turn their requests into these and back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/peer_credentials.h"

namespace varnix::api {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, by case-insensitive name.
std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name);

// Who is on the other end of a connection, where the transport can tell (Unix sockets).
using Peer = os::PeerCredentials;

struct Request {
  std::string method;
  std::string target;  // path and query as received
  Headers headers;
  std::string body;
  std::optional<Peer> peer;

  std::string_view Path() const;
  std::string_view Query() const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool written = false;  // false: the handler wrote nothing
};

// Aborts the connection without an answer when thrown from a handler.
struct AbortHandler {};

}  // namespace varnix::api
