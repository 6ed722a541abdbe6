// The HTTP server of the dev host and the daemon: the input is what a client sends on one
// connection of a real server on a Unix socket, answered by the real router.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "api/envelope.h"
#include "api/http_server.h"
#include "api/router.h"
#include "daemonapi/clash_data.h"

namespace {

using namespace varnix;
using namespace std::chrono_literals;

api::Router& TheRouter() {
  static api::Router* router = [] {
    auto* made = new api::Router();
    made->Root().POST("/clash/", [](api::Context& ctx) -> errors::Status {
      auto data = api::ParseBody<daemonapi::ClashData>(ctx);
      if (!data) return std::unexpected(data.error());
      ctx.JSON(200, {{"data", *data}});
      return {};
    });
    made->Root().GET("/items/:id", [](api::Context& ctx) -> errors::Status {
      ctx.JSON(200, {{"id", ctx.Param("id")}, {"q", ctx.QueryParam("q")}});
      return {};
    });
    return made;
  }();
  return *router;
}

// A server of its own for each input: stopping it joins its connection threads, so everything a
// connection allocated is freed (or truly leaked) when the input is done.
class Server {
 public:
  Server() {
    api::HttpServer::Options options{
        .limits = {.max_connections = 8,
                   .max_body_bytes = 64 << 10,
                   .head_timeout = 500ms,
                   .idle_timeout = 500ms,
                   .body_timeout = 500ms},
        // The daemon's gate refuses a request before its body is read, and serves one without a
        // grant with no body and no keep-alive.
        .gate = [](const api::Request& head) -> api::Admission {
          if (head.Path() == "/refused") return {.refusal = api::Response{.status = 403}};
          if (head.Path() == "/api/version") return {.granted = false};
          return {};
        }};
    auto server = api::HttpServer::ListenUnix(
        path_, [](api::Request request) { return TheRouter().Dispatch(std::move(request)); },
        options);
    if (!server) __builtin_trap();
    server_ = std::move(*server);
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Server() {
    server_->Stop();
    serving_.join();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_ = "/tmp/varnix-fuzz-api-" + std::to_string(::getpid()) + ".sock";
  std::unique_ptr<api::HttpServer> server_;
  std::thread serving_;
};

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) __builtin_trap();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server server;
  int fd = Connect(server.path());
  // Writes may stop early once the server closes the connection; that is an answer too.
  for (size_t sent = 0; sent < size;) {
    auto n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char answer[4096];
  while (::read(fd, answer, sizeof answer) > 0) {
  }
  ::close(fd);
  return 0;
}
