// Outbound HTTP on libcurl: the REST client and the browser-like client.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/platform.h"

namespace varnix::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent after the client's default headers, in this order
  std::string body;
  std::chrono::milliseconds timeout{0};  // 0: the client's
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
  std::chrono::milliseconds timeout{0};  // whole request; 0: none
  bool follow_redirects = false;
  long max_redirects = 10;
  bool no_proxy = false;           // direct even when the environment names a proxy
  bool browser_imitation = false;  // desktop-Chrome TLS offer, HTTP/2 and header order
  bool timings = false;
  std::string unix_socket;    // connect over this Unix socket instead of TCP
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
  ClientOptions options_;
  std::unique_ptr<Shared> shared_;  // connections and TLS sessions reused across requests
};

// "macOS <kernel release>; <arch>" (Linux: "Linux ..."); "unknown" when uname fails.
std::string PlatformAgent(Platform platform = kHostPlatform);
std::string PlatformAgentFor(Platform platform, const char* kernel_release);
// "<product>/<version> (<platform agent>)".
std::string CurrentUserAgent();

// A REST client whose default headers carry the product's User-Agent.
std::shared_ptr<Client> BuildRestClient();
// A client that looks like desktop Chrome, with timings on and no proxy at all.
std::shared_ptr<Client> BuildBrowserClient();

}  // namespace varnix::http
