// A small HTTP/1.1 server that hands each request to a handler: the dev host serves the local API
// on loopback TCP with it, the daemon on a Unix socket. Every limit is explicit: connections in all
// and per user, time to send a request's head, idle keep-alive time, time for a body, body size.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/http.h"
#include "errors/errors.h"

namespace varnix::api {

struct ServerLimits {
  std::size_t max_connections = 256;           // each open connection holds one thread
  std::size_t max_connections_per_uid = 0;     // Unix sockets only; 0: no limit of its own
  std::uint64_t max_body_bytes = 64ull << 20;  // a longer body is answered 413 unread
  std::chrono::milliseconds head_timeout{0};   // from the first byte (or accept) to a whole head
  std::chrono::milliseconds idle_timeout{0};   // a kept-alive connection waiting for a request
  std::chrono::milliseconds body_timeout{0};   // from the head to the whole body
};

class HttpServer {
 public:
  // Throwing AbortHandler from the handler ends the connection without an answer.
  using Handler = std::function<Response(Request)>;
  // Sees each request's head (no body yet): an answer refuses the request before its body is
  // read, and the connection is closed after it.
  using Gate = std::function<std::optional<Response>(const Request& head)>;

  // Whose share of `max_connections_per_uid` a peer's connection counts against.
  using Account = std::function<uid_t(uid_t uid)>;

  struct Options {
    ServerLimits limits;
    Gate gate;
    Account account;  // unset: the peer's own uid
  };

  // Listens on an IP address and port (0 picks a free one).
  static errors::Result<std::unique_ptr<HttpServer>> ListenTcp(const std::string& address,
                                                               std::uint16_t port, Handler handler,
                                                               Options options = {});
  // Listens on a Unix socket, replacing a stale socket file; requests carry the peer's credentials,
  // taken when the connection is accepted.
  static errors::Result<std::unique_ptr<HttpServer>> ListenUnix(const std::string& path,
                                                                Handler handler,
                                                                Options options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t Port() const;
  // Accepts and serves until Stop (no error) or until accepting fails for good. Running out of
  // descriptors, threads or memory is passing: it backs off and keeps serving.
  errors::Status Serve();
  // Stops accepting, ends open connections and waits for their threads; safe from any thread.
  void Stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnix::api
