// A small HTTP/1.1 server (one thread per connection) that hands each request to a handler:
// the dev host serves the local API on loopback TCP with it, the daemon on a Unix socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/http.h"
#include "core/errors.h"

namespace varnix::api {

class HttpServer {
 public:
  // Throwing AbortHandler from the handler ends the connection without an answer.
  using Handler = std::function<Response(Request)>;

  // Listens on an IP address and port (0 picks a free one).
  static errors::Result<std::unique_ptr<HttpServer>> ListenTcp(const std::string& address,
                                                               std::uint16_t port, Handler handler);
  // Listens on a Unix socket, replacing a stale socket file; requests carry the peer's credentials.
  static errors::Result<std::unique_ptr<HttpServer>> ListenUnix(const std::string& path,
                                                                Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t Port() const;
  // Accepts and serves until Stop.
  void Serve();
  // Stops accepting, ends open connections and waits for their threads; safe from any thread.
  void Stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnix::api
