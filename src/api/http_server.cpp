#include "api/http_server.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

namespace varnix::api {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

namespace {

constexpr std::uint64_t kBodyLimit = 64ull * 1024 * 1024;

Request ToRequest(const bhttp::request<bhttp::string_body>& in, std::optional<Peer> peer) {
  Request out;
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  for (const auto& field : in) out.headers.emplace_back(field.name_string(), field.value());
  out.body = in.body();
  out.peer = peer;
  return out;
}

bhttp::response<bhttp::string_body> ToBeast(Response in, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(in.status), version};
  for (auto& [name, value] : in.headers) out.insert(name, value);
  out.body() = std::move(in.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

std::optional<Peer> PeerOf(int fd, bool is_unix) {
  if (!is_unix) return std::nullopt;
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return Peer{cred.pid, static_cast<int>(cred.uid), static_cast<int>(cred.gid)};
}

// Reads requests and writes answers until the peer closes or the server stops.
template <class Socket>
void ServeConnection(Socket& socket, const HttpServer::Handler& handler, bool is_unix) {
  beast::flat_buffer buffer;
  auto peer = PeerOf(socket.native_handle(), is_unix);
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(kBodyLimit);
    beast::error_code ec;
    bhttp::read(socket, buffer, parser, ec);
    if (ec) return;
    const auto& request = parser.get();
    bool keep_alive = request.keep_alive();
    Response response;
    try {
      response = handler(ToRequest(request, peer));
    } catch (const AbortHandler&) {
      return;
    } catch (const std::exception& e) {
      spdlog::error("http server: handler failed: {}", e.what());
      return;
    }
    bhttp::write(socket, ToBeast(std::move(response), request.version(), keep_alive), ec);
    if (ec || !keep_alive) return;
  }
}

}  // namespace

struct HttpServer::Impl {
  struct Connection {
    std::thread thread;
    bool done = false;
  };

  asio::io_context io;
  std::variant<std::monostate, tcp::acceptor, unix_socket::acceptor> acceptor;
  Handler handler;
  std::string unix_path;
  std::mutex mutex;
  bool stopping = false;
  std::set<int> open_fds;
  std::list<Connection> connections;

  explicit Impl(Handler h) : handler(std::move(h)) {}

  template <class Socket>
  void Accepted(Socket socket, bool is_unix) {
    std::lock_guard lock(mutex);
    if (stopping) return;
    ReapFinished();
    int fd = socket.native_handle();
    open_fds.insert(fd);
    auto& connection = connections.emplace_back();
    connection.thread =
        std::thread([this, fd, is_unix, &connection, socket = std::move(socket)]() mutable {
          ServeConnection(socket, handler, is_unix);
          std::lock_guard finished(mutex);
          open_fds.erase(fd);
          beast::error_code ignored;
          socket.close(ignored);
          connection.done = true;
        });
  }

  // Joins the threads of connections that have ended; the mutex is held.
  void ReapFinished() {
    for (auto it = connections.begin(); it != connections.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = connections.erase(it);
    }
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  Stop();
  if (!impl_->unix_path.empty()) ::unlink(impl_->unix_path.c_str());
}

namespace {

template <class Acceptor, class Endpoint>
beast::error_code OpenAcceptor(Acceptor& acceptor, const Endpoint& endpoint, bool reuse) {
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && reuse) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

}  // namespace

errors::Result<std::unique_ptr<HttpServer>> HttpServer::ListenTcp(const std::string& address,
                                                                  std::uint16_t port,
                                                                  Handler handler) {
  beast::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return errors::Fail("listen: bad address " + errors::Quote(address));
  auto impl = std::make_unique<Impl>(std::move(handler));
  auto& acceptor = impl->acceptor.emplace<tcp::acceptor>(impl->io);
  if (auto err = OpenAcceptor(acceptor, tcp::endpoint(ip, port), true)) {
    return errors::Fail(fmt::format("listen tcp {}:{}: {}", address, port, err.message()));
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

errors::Result<std::unique_ptr<HttpServer>> HttpServer::ListenUnix(const std::string& path,
                                                                   Handler handler) {
  ::unlink(path.c_str());  // a stale socket from an earlier run
  auto impl = std::make_unique<Impl>(std::move(handler));
  auto& acceptor = impl->acceptor.emplace<unix_socket::acceptor>(impl->io);
  if (auto err = OpenAcceptor(acceptor, unix_socket::endpoint(path), false)) {
    return errors::Fail(fmt::format("listen unix {}: {}", path, err.message()));
  }
  impl->unix_path = path;
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::Port() const {
  beast::error_code ec;
  if (auto* a = std::get_if<tcp::acceptor>(&impl_->acceptor)) return a->local_endpoint(ec).port();
  return 0;
}

void HttpServer::Serve() {
  std::visit(
      [this](auto& acceptor) {
        using Acceptor = std::decay_t<decltype(acceptor)>;
        if constexpr (!std::is_same_v<Acceptor, std::monostate>) {
          constexpr bool is_unix = std::is_same_v<Acceptor, unix_socket::acceptor>;
          for (;;) {
            beast::error_code ec;
            auto socket = acceptor.accept(ec);
            {
              std::lock_guard lock(impl_->mutex);
              if (impl_->stopping) return;
            }
            if (ec) {
              if (ec == asio::error::interrupted || ec == asio::error::connection_aborted) continue;
              spdlog::error("http server: accept: {}", ec.message());
              return;
            }
            impl_->Accepted(std::move(socket), is_unix);
          }
        }
      },
      impl_->acceptor);
}

void HttpServer::Stop() {
  std::list<Impl::Connection> connections;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Shutting the descriptors down wakes the blocked accept and reads.
    std::visit(
        [](auto& acceptor) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(acceptor)>, std::monostate>) {
            ::shutdown(acceptor.native_handle(), SHUT_RDWR);
          }
        },
        impl_->acceptor);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    connections.swap(impl_->connections);
  }
  for (auto& connection : connections) connection.thread.join();
}

}  // namespace varnix::api
