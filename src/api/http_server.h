// A small HTTP/1.1 server that hands each request to a handler: the dev host serves the local API
// on loopback TCP with it, the daemon on a Unix socket. Every limit is explicit: connections in
// all, per user and kept for trusted users, time to send a request's head, idle keep-alive time,
// time for a body, body size, bodies buffered at once; and what one element of a request (its head,
// a chunk's header) may hold.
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
  std::size_t reserved_for_root = 0;           // of max_connections, for the superuser only
  std::size_t reserved_for_trusted = 0;        // more, for peers the server trusts (Options)
  std::uint64_t max_body_bytes = 64ull << 20;  // a longer body is answered 413 unread
  std::chrono::milliseconds head_timeout{0};   // from the first byte (or accept) to a whole head
  std::chrono::milliseconds idle_timeout{0};   // a kept-alive connection waiting for a request
  std::chrono::milliseconds body_timeout{0};   // from the head to the whole body
  // Body bytes all connections may buffer at once, judged by what each head announces (a chunked
  // body counts as the largest); 0: no limit of its own. The superuser is not counted.
  std::uint64_t max_buffered_body_bytes = 0;
};

// What a gate says of a request's head.
struct Admission {
  // An answer refuses the request before its body is read; the connection closes after it.
  std::optional<Response> refusal;
  // A request served without any grant (such as a version query) may carry no body, and its
  // connection closes after the answer: it holds nothing of the server's for longer.
  bool granted = true;
};

class HttpServer {
 public:
  // Throwing AbortHandler from the handler ends the connection without an answer.
  using Handler = std::function<Response(Request)>;
  // Sees each request's head (no body yet).
  using Gate = std::function<Admission(const Request& head)>;

  // Whose share of `max_connections_per_uid` a peer's connection counts against.
  using Account = std::function<uid_t(uid_t uid)>;

  struct Options {
    ServerLimits limits;
    Gate gate;
    Account account;  // unset: the peer's own uid
    // Peers that may use `reserved_for_trusted` (users the server's policy granted lately); the
    // per-uid limit still holds for them. Unset: none.
    std::function<bool(uid_t uid)> trusted;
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
