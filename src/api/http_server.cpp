#include "api/http_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <variant>

namespace varnix::api {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// How long accepting pauses when the process is out of descriptors, threads or memory.
constexpr auto kAcceptBackOff = 100ms;
// How often deadlines are looked at.
constexpr auto kDeadlineTick = 50ms;
// How long a stopping server lets answers already being written reach their clients.
constexpr auto kStopGrace = 1s;
// How long a piece of a streamed answer may take to reach its client, where the server's limits
// give bodies no time of their own.
constexpr std::chrono::milliseconds kStreamPieceLimit = 10s;
// What one element of a request may hold: its head, and what the read buffer keeps of a chunk's
// header (with its extensions) before the chunk's data goes into the body.
constexpr std::uint32_t kMaxHeadBytes = 16 << 10;
constexpr std::size_t kMaxBufferedBytes = 64 << 10;

Request ToRequest(const bhttp::request_parser<bhttp::string_body>::value_type& in,
                  std::optional<Peer> peer) {
  Request out;
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  for (const auto& field : in) out.headers.emplace_back(field.name_string(), field.value());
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

Response ErrorAnswer(int status, const char* text) {
  return {.status = status,
          .headers = {{"Content-Type", "application/json; charset=UTF-8"}},
          .body = nlohmann::json{{"error", text}}.dump(),
          .written = true};
}

Response TooLarge() {
  return ErrorAnswer(413, "request body too large");
}

std::optional<Peer> PeerOf(int fd, bool is_unix) {
  if (!is_unix) return std::nullopt;
  auto peer = os::PeerCredentialsOf(fd);
  if (!peer) return std::nullopt;
  return *peer;
}

// Waits until the descriptor has something to read (or is closed); false when `limit` passed
// first. A zero limit waits as long as it takes.
bool WaitReadable(int fd, std::chrono::milliseconds limit) {
  pollfd pfd{fd, POLLIN, 0};
  int timeout = limit.count() > 0 ? static_cast<int>(limit.count()) : -1;
  for (;;) {
    int n = ::poll(&pfd, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    return n != 0;
  }
}

// Failures of accept(2) that pass once other connections or processes let go.
bool IsPassing(const beast::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

void SetCloseOnExec(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

}  // namespace

struct HttpServer::Impl {
  struct Connection {
    std::thread thread;
    int fd = -1;
    std::optional<uid_t> account;         // whose share of the per-uid limit it counts against
    bool trusted = false;                 // may use the connections kept for trusted peers
    std::uint64_t body_reserved = 0;      // its share of the buffered-body budget
    std::atomic<Clock::rep> deadline{0};  // when the connection is cut; 0: no deadline
    std::atomic<bool> answering{false};  // a request is in: its handler runs or its answer goes out
    bool done = false;
  };

  asio::io_context io;
  std::variant<std::monostate, tcp::acceptor, unix_socket::acceptor> acceptor;
  Handler handler;
  Options options;
  std::string unix_path;
  std::mutex mutex;
  std::condition_variable stopped;
  std::condition_variable connection_done;
  bool stopping = false;
  std::list<Connection> connections;
  std::uint64_t buffered_body_bytes = 0;  // reserved by connections reading a body

  Impl(Handler h, Options o) : handler(std::move(h)), options(std::move(o)) {}

  const ServerLimits& limits() const { return options.limits; }

  static void SetDeadline(Connection& connection, std::chrono::milliseconds limit) {
    connection.deadline =
        limit.count() > 0 ? (Clock::now() + limit).time_since_epoch().count() : Clock::rep{0};
  }

  // A streamed answer's body as it goes out: in chunks (plain bytes to an HTTP/1.0 client, who
  // reads to the close). Each piece has the time a body has to reach the client, or
  // kStreamPieceLimit where the server sets none.
  template <class Socket>
  class StreamedBody final : public AnswerStream {
   public:
    StreamedBody(Impl& server, Socket& socket, Connection& connection, bool chunked)
        : server_(server), socket_(socket), connection_(connection), chunked_(chunked) {}

    bool Write(std::string_view piece) override {
      if (ended_ || piece.empty()) return !ended_;
      auto limit = server_.limits().body_timeout;
      SetDeadline(connection_, limit.count() > 0 ? limit : kStreamPieceLimit);
      beast::error_code ec;
      auto bytes = asio::buffer(piece.data(), piece.size());
      if (chunked_) {
        asio::write(socket_, bhttp::make_chunk(bytes), ec);
      } else {
        asio::write(socket_, bytes, ec);
      }
      connection_.deadline = 0;
      if (ec) ended_ = client_gone_ = true;
      return !ended_;
    }

    // The client hanging up and the server stopping (it shuts the connection's reading side)
    // both show as the reading side's end; the server says which.
    bool Wait(std::chrono::milliseconds limit) override {
      pollfd pfd{connection_.fd, POLLRDHUP, 0};
      auto timeout = static_cast<int>(std::min<std::int64_t>(limit.count(), kMaxPollMs));
      while (!ended_) {
        int n = ::poll(&pfd, 1, std::max(timeout, 0));
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        ended_ = true;
        client_gone_ = !server_.Stopping();
      }
      return !ended_;
    }

    // Ends the body properly, unless the client is gone: a stopping server still says the
    // answer is whole.
    void Finish() {
      if (!chunked_ || client_gone_) return;
      beast::error_code ec;
      SetDeadline(connection_, std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace));
      asio::write(socket_, bhttp::make_chunk_last(), ec);
      connection_.deadline = 0;
    }

   private:
    static constexpr std::int64_t kMaxPollMs = std::numeric_limits<int>::max();
    Impl& server_;
    Socket& socket_;
    Connection& connection_;
    bool chunked_;
    bool ended_ = false;
    bool client_gone_ = false;
  };

  bool Stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  template <class Socket>
  void Write(Socket& socket, Response response, unsigned version, bool keep_alive,
             beast::error_code& ec) {
    bhttp::write(socket, ToBeast(std::move(response), version, keep_alive), ec);
  }

  template <class Socket>
  void WriteStreamed(Socket& socket, Connection& connection, Response response, unsigned version,
                     beast::error_code& ec) {
    bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(response.status), version};
    for (auto& [name, value] : response.headers) head.insert(name, value);
    bool chunked = version >= 11;
    head.chunked(chunked);
    head.keep_alive(false);
    bhttp::response_serializer<bhttp::empty_body> serializer{head};
    bhttp::write_header(socket, serializer, ec);
    connection.deadline = 0;
    if (ec) return;
    StreamedBody<Socket> body(*this, socket, connection, chunked);
    try {
      response.stream(body);
    } catch (const std::exception& e) {
      spdlog::error("http server: streamed answer failed: {}", e.what());
      return;  // the client sees the body cut short
    }
    body.Finish();
  }

  // Reserves the body a head announces in the server-wide budget; false when it does not fit.
  bool ReserveBody(Connection& connection, const std::optional<Peer>& peer,
                   std::optional<std::uint64_t> length) {
    auto budget = limits().max_buffered_body_bytes;
    std::uint64_t size = length.value_or(limits().max_body_bytes);
    if (budget == 0 || size == 0 || (peer && peer->uid == 0)) return true;
    std::lock_guard lock(mutex);
    if (buffered_body_bytes + size > budget) return false;
    buffered_body_bytes += size;
    connection.body_reserved = size;
    return true;
  }

  void ReleaseBody(Connection& connection) {
    if (connection.body_reserved == 0) return;
    std::lock_guard lock(mutex);
    buffered_body_bytes -= connection.body_reserved;
    connection.body_reserved = 0;
  }

  // Reads requests and writes answers until the peer closes, a limit is passed or the server stops.
  template <class Socket>
  void ServeConnection(Socket& socket, Connection& connection, std::optional<Peer> peer) {
    beast::flat_buffer buffer(kMaxBufferedBytes);
    for (bool first = true;; first = false) {
      auto wait = first ? limits().head_timeout : limits().idle_timeout;
      if (buffer.size() == 0 && !WaitReadable(connection.fd, wait)) return;
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(kMaxHeadBytes);
      // The length a head announces is judged after the gate, so a refused caller hears why.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      beast::error_code ec;
      SetDeadline(connection, limits().head_timeout);
      bhttp::read_header(socket, buffer, parser, ec);
      if (ec) return;
      // The head is in: what follows (the gate's check, the body) has its own time.
      SetDeadline(connection, limits().body_timeout);
      auto request = ToRequest(parser.get(), peer);
      unsigned version = parser.get().version();
      bool keep_alive = parser.get().keep_alive();
      bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
      if (options.gate) {
        auto admission = options.gate(request);
        if (admission.refusal) {
          Write(socket, std::move(*admission.refusal), version, false, ec);
          return;
        }
        if (!admission.granted && has_body) {
          Write(socket, ErrorAnswer(413, "this request takes no body"), version, false, ec);
          return;
        }
        keep_alive = keep_alive && admission.granted;
      }
      if (auto length = parser.content_length(); length && *length > limits().max_body_bytes) {
        Write(socket, TooLarge(), version, false, ec);
        return;
      }
      auto announced = parser.content_length();
      if (has_body &&
          !ReserveBody(connection, peer, announced ? std::optional(*announced) : std::nullopt)) {
        Write(socket, ErrorAnswer(503, "the service is busy; try again shortly"), version, false,
              ec);
        return;
      }
      parser.body_limit(limits().max_body_bytes);
      if (!parser.is_done()) bhttp::read(socket, buffer, parser, ec);
      connection.deadline = 0;
      if (ec == bhttp::error::body_limit) Write(socket, TooLarge(), version, false, ec);
      if (ec) {
        ReleaseBody(connection);
        return;
      }
      request.body = std::move(parser.get().body());
      connection.answering = true;
      Response response;
      try {
        response = handler(std::move(request));
      } catch (const AbortHandler&) {
        ReleaseBody(connection);
        return;
      } catch (const std::exception& e) {
        spdlog::error("http server: handler failed: {}", e.what());
        ReleaseBody(connection);
        return;
      }
      ReleaseBody(connection);
      // A client that does not read its answer holds the connection no longer than a body may.
      SetDeadline(connection, limits().body_timeout);
      if (response.stream) {
        WriteStreamed(socket, connection, std::move(response), version, ec);
        return;
      }
      Write(socket, std::move(response), version, keep_alive, ec);
      connection.deadline = 0;
      connection.answering = false;
      if (ec || !keep_alive) return;
    }
  }

  // Open connections of one user; the mutex is held.
  std::size_t ConnectionsOf(uid_t account) const {
    std::size_t count = 0;
    for (const auto& connection : connections) {
      count += !connection.done && connection.account == account;
    }
    return count;
  }

  std::optional<uid_t> AccountOf(const std::optional<Peer>& peer) const {
    if (!peer) return std::nullopt;
    return options.account ? options.account(peer->uid) : peer->uid;
  }

  // Whether a new connection fits the limits; the mutex is held. The superuser is held only to
  // the total; every other user to its share, and to the connections not kept for others.
  bool Admits(const std::optional<Peer>& peer, const std::optional<uid_t>& account, bool trusted) {
    const auto& l = limits();
    auto open = connections.size();
    if (open >= l.max_connections) return false;
    if (peer && peer->uid == 0) return true;
    if (open + l.reserved_for_root >= l.max_connections) return false;
    if (l.max_connections_per_uid != 0 && account &&
        ConnectionsOf(*account) >= l.max_connections_per_uid) {
      return false;
    }
    if (trusted) return true;
    auto untrusted = static_cast<std::size_t>(
        std::count_if(connections.begin(), connections.end(),
                      [](const Connection& c) { return !c.trusted && !c.done; }));
    return untrusted + l.reserved_for_root + l.reserved_for_trusted < l.max_connections;
  }

  // Starts serving an accepted connection on its own thread; false when no thread could be made.
  template <class Socket>
  bool Accepted(Socket socket, bool is_unix) {
    std::lock_guard lock(mutex);
    if (stopping) return true;
    ReapFinished();
    int fd = socket.native_handle();
    SetCloseOnExec(fd);
    auto peer = PeerOf(fd, is_unix);
    auto account = AccountOf(peer);
    bool trusted = peer && options.trusted && options.trusted(peer->uid);
    if (!Admits(peer, account, trusted)) {
      spdlog::warn("http server: connection refused: too many connections{}",
                   account ? fmt::format(" of uid {}", *account) : "");
      return true;  // the socket closes as it goes out of scope
    }
    auto& connection = connections.emplace_back();
    connection.fd = fd;
    connection.account = account;
    connection.trusted = trusted;
    try {
      connection.thread =
          std::thread([this, peer, &connection, socket = std::move(socket)]() mutable {
            ServeConnection(socket, connection, peer);
            std::lock_guard finished(mutex);
            beast::error_code ignored;
            socket.close(ignored);
            connection.done = true;
            connection_done.notify_all();
          });
    } catch (const std::system_error& e) {
      spdlog::warn("http server: cannot start a connection thread: {}", e.what());
      connections.pop_back();
      return false;
    }
    return true;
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

  // Cuts connections whose deadline has passed, until the server stops.
  void EnforceDeadlines() {
    std::unique_lock lock(mutex);
    while (!stopped.wait_for(lock, kDeadlineTick, [this] { return stopping; })) {
      auto now = Clock::now().time_since_epoch().count();
      for (auto& connection : connections) {
        auto deadline = connection.deadline.load();
        if (!connection.done && deadline != 0 && deadline < now) {
          ::shutdown(connection.fd, SHUT_RDWR);
          connection.deadline = 0;
        }
      }
    }
  }

  template <class Acceptor>
  errors::Status AcceptLoop(Acceptor& listener) {
    constexpr bool is_unix = std::is_same_v<Acceptor, unix_socket::acceptor>;
    auto last_warning = Clock::time_point{};
    for (;;) {
      beast::error_code ec;
      auto socket = listener.accept(ec);
      {
        std::lock_guard lock(mutex);
        if (stopping) return {};
      }
      bool passing = ec && IsPassing(ec);
      if (ec && !passing) {
        if (ec == asio::error::interrupted || ec == asio::error::connection_aborted) continue;
        return errors::Fail("accept: " + ec.message());
      }
      if (!passing && Accepted(std::move(socket), is_unix)) continue;
      if (Clock::now() - last_warning > 10s) {
        spdlog::warn("http server: out of resources ({}); pausing accepts",
                     ec ? ec.message() : "threads");
        last_warning = Clock::now();
      }
      std::this_thread::sleep_for(kAcceptBackOff);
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
  if (!ec) SetCloseOnExec(acceptor.native_handle());
  if (!ec && reuse) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

}  // namespace

errors::Result<std::unique_ptr<HttpServer>> HttpServer::ListenTcp(const std::string& address,
                                                                  std::uint16_t port,
                                                                  Handler handler,
                                                                  Options options) {
  beast::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return errors::Fail("listen: bad address " + errors::Quote(address));
  auto impl = std::make_unique<Impl>(std::move(handler), std::move(options));
  auto& acceptor = impl->acceptor.emplace<tcp::acceptor>(impl->io);
  if (auto err = OpenAcceptor(acceptor, tcp::endpoint(ip, port), true)) {
    return errors::Fail(fmt::format("listen tcp {}:{}: {}", address, port, err.message()));
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

errors::Result<std::unique_ptr<HttpServer>> HttpServer::ListenUnix(const std::string& path,
                                                                   Handler handler,
                                                                   Options options) {
  ::unlink(path.c_str());  // a stale socket from an earlier run
  auto impl = std::make_unique<Impl>(std::move(handler), std::move(options));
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

errors::Status HttpServer::Serve() {
  std::thread deadlines([this] { impl_->EnforceDeadlines(); });
  auto served = std::visit(
      [this](auto& acceptor) -> errors::Status {
        if constexpr (std::is_same_v<std::decay_t<decltype(acceptor)>, std::monostate>) {
          return {};
        } else {
          return impl_->AcceptLoop(acceptor);
        }
      },
      impl_->acceptor);
  if (!served) Stop();
  deadlines.join();
  return served;
}

void HttpServer::Stop() {
  std::list<Impl::Connection> connections;
  {
    std::unique_lock lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    impl_->stopped.notify_all();
    // Shutting the descriptors down wakes the blocked accept and reads. A request already in still
    // gets its answer (the one that asked to stop among them): its connection stops reading only.
    std::visit(
        [](auto& acceptor) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(acceptor)>, std::monostate>) {
            ::shutdown(acceptor.native_handle(), SHUT_RDWR);
          }
        },
        impl_->acceptor);
    // A finished connection's descriptor is closed: its number may belong to something else now.
    for (auto& connection : impl_->connections) {
      if (!connection.done) ::shutdown(connection.fd, connection.answering ? SHUT_RD : SHUT_RDWR);
    }
    impl_->connection_done.wait_for(lock, kStopGrace, [this] {
      return std::all_of(impl_->connections.begin(), impl_->connections.end(),
                         [](const Impl::Connection& connection) { return connection.done; });
    });
    for (auto& connection : impl_->connections) {
      if (!connection.done) ::shutdown(connection.fd, SHUT_RDWR);
    }
    connections.swap(impl_->connections);
  }
  for (auto& connection : connections) connection.thread.join();
}

}  // namespace varnix::api
