// Transport-free HTTP messages of the local API: the window shell, the dev host and the daemon's
// socket server all turn their requests into these and back.
#pragma once

#include <chrono>
#include <functional>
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

// The open end of a streamed answer, held by the code that produces its body.
class AnswerStream {
 public:
  virtual ~AnswerStream() = default;
  // Sends one piece of the body at once; false once the client is gone or the server stops.
  virtual bool Write(std::string_view piece) = 0;
  // Waits up to `limit`; false at once when the client is gone or the server stops.
  virtual bool Wait(std::chrono::milliseconds limit) = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool written = false;  // false: the handler wrote nothing
  // Set: the body is sent in chunks as this writes them (instead of `body`), until it returns;
  // the connection closes after it. Only servers that stream (HttpServer) call it.
  std::function<void(AnswerStream&)> stream;
};

// Aborts the connection without an answer when thrown from a handler.
struct AbortHandler {};

}  // namespace varnix::api
