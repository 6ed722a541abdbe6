// Outbound HTTP on libcurl: the REST client and the browser-like client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform.h"
#include "errors/errors.h"

namespace varnix::http {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Deadline = std::chrono::steady_clock::time_point;

// Resolves a host name to IP addresses (text form), giving up once `deadline` has passed.
using HostResolver =
    std::function<errors::Result<std::vector<std::string>>(const std::string& host, Deadline)>;
using HostResolverPtr = std::shared_ptr<const HostResolver>;

// The resolver of every client that does not bring its own; null (the start) means the system's.
void SetDefaultHostResolver(HostResolverPtr resolver);
HostResolverPtr DefaultHostResolver();

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent after the client's default headers, in this order
  std::string body;
  std::chrono::milliseconds timeout{0};  // 0: the client's
  // Called as the answer body arrives, with the bytes so far and the announced total (0: not
  // announced); returning false ends the request with "cancelled".
  std::function<bool(std::uint64_t received, std::uint64_t total)> on_progress;
};

// Seconds from the start of the request to each phase.
struct Timings {
  double name_lookup = 0, connect = 0, tls = 0, first_byte = 0, total = 0;
};

struct Response {
  int status = 0;
  Headers headers;  // as received, in order (of the final answer when redirects were followed)
  std::string body;
  std::string url;  // the final URL
  Timings timings;
};

struct ClientOptions {
  Headers default_headers;
  std::chrono::milliseconds timeout{0};          // whole request, redirects included; 0: none
  std::chrono::milliseconds connect_timeout{0};  // TCP and TLS handshake; 0: libcurl's
  // Redirects (301, 302, 303, 307, 308) are followed one hop at a time; a chain that needs more
  // than `max_redirects` requests fails with "stopped after <max_redirects> redirects".
  bool follow_redirects = false;
  long max_redirects = 10;
  bool cookies = false;           // an in-memory cookie store shared by every request of the client
  long max_idle_connections = 0;  // 0: libcurl's
  std::chrono::seconds idle_timeout{0};  // how long an idle connection is kept; 0: libcurl's
  std::size_t max_body_bytes = 0;        // a longer answer body fails the request; 0: no limit
  // Host names resolve with this resolver; unset: the process-wide one at the time of each request;
  // set to null: the system's.
  std::optional<HostResolverPtr> resolver;
  bool no_proxy = false;           // direct even when the environment names a proxy
  bool browser_imitation = false;  // desktop-Chrome TLS offer, HTTP/2 and header order
  bool timings = false;
  std::string unix_socket;  // connect over this Unix socket instead of TCP
  // With `unix_socket`: each new connection is first shown to this check, with its descriptor;
  // an error ends the request with that error before anything is sent.
  std::function<errors::Status(int fd)> unix_peer_check;
  std::string extra_ca_file;  // PEM certificates trusted besides the system's
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  errors::Result<Response> Do(const Request& request) const;
  const ClientOptions& Options() const { return options_; }

 private:
  struct Shared;
  // One request without following redirects; `location` receives the target of a redirect.
  errors::Result<Response> Perform(const Request& request, std::optional<Deadline> deadline,
                                   std::string& location) const;
  ClientOptions options_;
  std::unique_ptr<Shared> shared_;  // connections and TLS sessions reused across requests
};

// A header name in canonical form: the first letter and each letter after a hyphen upper case, the
// rest lower case ("content-type" -> "Content-Type"); a name with other than token characters is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// "macOS <kernel release>; <arch>" (Linux: "Linux ..."); "unknown" when uname fails.
std::string PlatformAgent(Platform platform = kHostPlatform);
std::string PlatformAgentFor(Platform platform, const char* kernel_release);
// "<product>/<version> (<platform agent>)".
std::string CurrentUserAgent();

// A REST client whose default headers carry the product's User-Agent.
std::shared_ptr<Client> BuildRestClient();
// A client that looks like desktop Chrome, with timings on and no proxy at all; it keeps cookies in
// memory, follows up to 10 requests of a redirect chain, limits a request to 120 s and a connection
// handshake to 10 s, and keeps up to 100 idle connections for 90 s.
std::shared_ptr<Client> BuildBrowserClient();

}  // namespace varnix::http
