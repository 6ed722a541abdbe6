/*
 * Runs the real core as a child process and surrounds it with local servers and clients, so that
 * tests can send traffic through it. A RefCore starts from a profile, learns its controller port
 * from the log and is then driven over HTTP; the port that OpenMixedPort returns is what
 * FetchThrough and EchoThroughSocks5 connect to. TargetServer and UdpEcho stand at the far end and
 * answer from threads of their own. ControllerStream also reads on a thread, handing status and
 * lines to the test under a mutex. These three destructors first make the thread's blocking call
 * return and then join it.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "os/process.h"

namespace varnix::refcore_testing {
namespace {

// Applies to each line read from the core, not to the start as a whole.
constexpr std::chrono::seconds kStartTimeout{10};

// Curl aborts a transfer when its write callback returns anything but the number of bytes it was
// given.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

// The profile must be on disk before the child starts, as its path is passed on the command line.
// The controller is given port 0, so the system picks a free one and cores can run side by side;
// the log is then the place to learn it.
RefCore::RefCore(const std::string& profile, const std::vector<std::string>& env) {
  testing::WriteFile(dir_ / "config.yaml", profile);
  process_ = std::make_unique<testing::Child>(
      REFCORE_BIN,
      std::vector<std::string>{"-m", "-d", dir_.path().string(), "-f",
                               (dir_ / "config.yaml").string(), "-ext-ctl", "127.0.0.1:0",
                               "-secret", kSecret},
      env);
  const std::string ready = "RESTful API listening at: 127.0.0.1:";
  while (auto line = process_->ReadLine(kStartTimeout)) {
    if (auto at = line->find(ready); at != std::string::npos) {
      // stoi stops at the first character that is no digit, so text after the port, such as a
      // closing quote, does no harm.
      port_ = static_cast<std::uint16_t>(std::stoi(line->substr(at + ready.size())));
      break;
    }
  }
  // Still 0 when the output ended or stayed quiet for the timeout before the ready line came.
  if (port_ == 0) throw std::runtime_error("the reference core did not start its controller");
  // Proxy settings in the environment must not divert calls meant for the loopback controller.
  client_ = std::make_unique<http::Client>(
      http::ClientOptions{.timeout = std::chrono::seconds(10), .no_proxy = true});
}

// Throws only when no response came at all. Error statuses such as 400 are returned, so tests can
// check them.
http::Response RefCore::Call(const std::string& method, const std::string& path,
                             const std::string& body,
                             std::optional<std::string> authorization) const {
  http::Request request{.method = method, .url = Url(path), .body = body};
  // A given authorization replaces the whole header value, "Bearer " included, which lets a test
  // send a wrong one.
  request.headers.emplace_back("Authorization",
                               authorization.value_or(std::string("Bearer ") + kSecret));
  if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  auto response = client_->Do(request);
  if (!response) throw std::runtime_error("controller call failed: " + response.error().Text());
  return *response;
}

// A status other than 200 marks the test as failed but does not stop it: the body is still parsed,
// and parse throws if it is not JSON.
nlohmann::json RefCore::Json(const std::string& path) const {
  auto response = Call("GET", path);
  EXPECT_EQ(response.status, 200) << path << ": " << response.body;
  return nlohmann::json::parse(response.body);
}

std::uint16_t RefCore::OpenMixedPort() const {
  auto port = os::PickPort();
  auto response = Call("PATCH", "/configs", nlohmann::json{{"mixed-port", port}}.dump());
  EXPECT_EQ(response.status, 204) << response.body;
  return port;
}

std::string RefCore::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The socket listens before the thread starts, so the port is known and connections are accepted
// once the constructor returns. The body repeats the path, which lets a test see which request
// arrived.
TargetServer::TargetServer() {
  auto server = api::HttpServer::ListenTcp("127.0.0.1", 0, [](api::Request request) {
    return api::Response{.status = 200,
                         .headers = {{"Content-Type", "text/plain"}},
                         .body = "target says " + std::string(request.Path())};
  });
  if (!server) throw std::runtime_error(server.error().Text());
  server_ = std::move(*server);
  serving_ = std::thread([this] { server_->Serve(); });
}

TargetServer::~TargetServer() {
  // Serve runs until it is stopped, so joining first would wait forever.
  server_->Stop();
  serving_.join();
}

std::string TargetServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

ControllerStream::ControllerStream(const RefCore& core, const std::string& path) {
  // The URL is built on the calling thread and moved into the lambda, so the reader never touches
  // the core object.
  reading_ = std::thread([this, url = core.Url(path)] {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    std::string authorization = std::string("Authorization: Bearer ") + RefCore::kSecret;
    // Curl keeps a pointer to this list and does not copy it, so it has to outlive the transfer.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, authorization.c_str()), curl_slist_free_all);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, OnHead);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, this);
    // Looked at while the stream is quiet too: destroying the reader ends the request.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, this);
    // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
    // needs. A nonzero return aborts the transfer.
    curl_easy_setopt(
        curl.get(), CURLOPT_XFERINFOFUNCTION,
        +[](void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
          return static_cast<ControllerStream*>(self)->stop_.load() ? 1 : 0;
        });
    // The result is ignored because stopping through the callback, the usual end of a stream,
    // counts as an error to curl.
    curl_easy_perform(curl.get());
  });
}

ControllerStream::~ControllerStream() {
  stop_ = true;
  reading_.join();
}

// Curl hands over one header line per call. From "HTTP/1.1 200 OK" the text after the first space
// is "200 OK", which atoi reads as 200.
std::size_t ControllerStream::OnHead(char* data, std::size_t size, std::size_t count, void* self) {
  auto* stream = static_cast<ControllerStream*>(self);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    std::lock_guard lock(stream->mutex_);
    stream->status_ = std::atoi(std::string(line.substr(line.find(' ') + 1)).c_str());
    stream->changed_.notify_all();
  }
  return size * count;
}

// Chunks need not end where lines do, so the unfinished rest waits in partial_. A chunk
// {"up":1}\n{"up" yields one line, and a following :2}\n completes the second.
std::size_t ControllerStream::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* stream = static_cast<ControllerStream*>(self);
  std::lock_guard lock(stream->mutex_);
  stream->partial_.append(data, size * count);
  for (auto end = stream->partial_.find('\n'); end != std::string::npos;
       end = stream->partial_.find('\n')) {
    // With exceptions off, a line that is not JSON is stored as a discarded value; a throw would
    // have to pass through curl's C code.
    stream->lines_.push_back(
        nlohmann::json::parse(stream->partial_.substr(0, end), nullptr, false));
    stream->partial_.erase(0, end + 1);
  }
  stream->changed_.notify_all();
  return size * count;
}

// Returns 0 if no status line came within five seconds.
int ControllerStream::Status() {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(5), [this] { return status_ != 0; });
  return status_;
}

// Returns a copy of everything received so far, which can be more than count, or fewer after a
// timeout, so callers must check the size.
std::vector<nlohmann::json> ControllerStream::Lines(std::size_t count,
                                                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [this, count] { return lines_.size() >= count; });
  return lines_;
}

// Gives the body only for a finished transfer with status 200. A refusal, a timeout and an error
// status all come back as nullopt.
std::optional<std::string> FetchThrough(std::uint16_t port, ProxyKind kind,
                                        const std::string& url) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  // With socks5h the host name goes to the proxy unresolved, so the core sees the name and not an
  // address.
  std::string scheme = kind == ProxyKind::kSocks5 ? "socks5h://" : "http://";
  std::string proxy = scheme + "127.0.0.1:" + std::to_string(port);
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, proxy.c_str());
  // Curl would send a plain http URL to an HTTP proxy as an ordinary request; the tunnel option
  // forces CONNECT.
  curl_easy_setopt(curl.get(), CURLOPT_HTTPPROXYTUNNEL, kind == ProxyKind::kHttpConnect ? 1L : 0L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl.get()) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::nullopt;
  return body;
}

namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A timeout and a poll error both give false. A closed connection gives true, and the recv that
// follows reports it.
bool Readable(int fd, std::chrono::milliseconds timeout) {
  pollfd wait{.fd = fd, .events = POLLIN};
  return ::poll(&wait, 1, static_cast<int>(timeout.count())) == 1;
}

}  // namespace

UdpEcho::UdpEcho() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  auto address = Loopback(0);
  socklen_t size = sizeof address;
  // Binding to port 0 lets the system choose, and getsockname then overwrites address with the
  // port it chose.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("udp echo: cannot bind");
  }
  port_ = ntohs(address.sin_port);
  serving_ = std::thread([fd = fd_] {
    char buffer[64 * 1024];
    for (;;) {
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      ssize_t n =
          ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      // An empty datagram also reads as 0 and ends the loop, so payloads need at least one byte.
      if (n <= 0) return;  // shut down
      ::sendto(fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               from_size);
    }
  });
}

UdpEcho::~UdpEcho() {
  ::shutdown(fd_, SHUT_RDWR);
  // The descriptor is closed only after the join, as its number could otherwise be reused while
  // the thread still reads from it.
  serving_.join();
  ::close(fd_);
}

// Sends one datagram through the proxy's UDP relay and returns the echoed payload. The TCP
// connection stays open until the answer is in, because a SOCKS5 association ends with the
// connection that asked for it.
std::optional<std::string> EchoThroughSocks5(std::uint16_t proxy_port, std::uint16_t to_port,
                                             const std::string& payload,
                                             const std::vector<std::uint16_t>& silent_ports) {
  constexpr std::chrono::seconds kWait{5};
  int control = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int packets = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto cleanup = [&] {
    ::close(control);
    ::close(packets);
  };
  auto proxy = Loopback(proxy_port);
  // Greeting without authentication, then UDP ASSOCIATE from any address.
  const std::string request("\x05\x01\x00\x05\x03\x00\x01\0\0\0\0\0\0", 13);
  char reply[12] = {};
  // The first reply has 2 bytes, the second 10 when it carries an IPv4 address. Hence the test of
  // reply[3] for type 1, while reply[1] is 0 on success.
  if (::connect(control, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0 ||
      ::send(control, request.data(), request.size(), MSG_NOSIGNAL) != 13 ||
      !Readable(control, kWait) || ::recv(control, reply, 2, MSG_WAITALL) != 2 ||
      !Readable(control, kWait) || ::recv(control, reply, 10, MSG_WAITALL) != 10 || reply[1] != 0 ||
      reply[3] != 1) {
    cleanup();
    return std::nullopt;
  }
  sockaddr_in relay{.sin_family = AF_INET};
  // Address and port arrive in network byte order, just as sockaddr_in stores them, so they are
  // copied without conversion.
  std::memcpy(&relay.sin_addr, reply + 4, 4);
  std::memcpy(&relay.sin_port, reply + 8, 2);
  auto send_to = [&](std::uint16_t port, const std::string& bytes) {
    std::string datagram("\0\0\0\x01\x7f\0\0\x01", 8);
    datagram += static_cast<char>(port >> 8);
    datagram += static_cast<char>(port & 0xff);
    datagram += bytes;
    ::sendto(packets, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay),
             sizeof relay);
    return datagram;
  };
  // These go first and from the same socket, so the relay already has destinations that may never
  // reply when the real payload comes.
  for (auto port : silent_ports) send_to(port, "anyone there?");
  std::string datagram = send_to(to_port, payload);
  std::string answer(64 * 1024, '\0');
  ssize_t n = Readable(packets, kWait) ? ::recv(packets, answer.data(), answer.size(), 0) : -1;
  cleanup();
  // The relay puts the sender's address before each answer, so the header must equal the one sent.
  // An answer of exactly 10 bytes gives an empty string, not nullopt.
  if (n < 10 || answer.compare(0, 10, datagram, 0, 10) != 0) return std::nullopt;
  return answer.substr(10, static_cast<std::size_t>(n) - 10);
}

// Tries a fresh socket every 20 ms, since one whose connect failed cannot be relied on for
// another. A timeout of zero returns false without trying.
bool WaitForListener(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto address = Loopback(port);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace varnix::refcore_testing
