// The reference core as a child process on loopback, a target web server, and fetches through a
// proxy, for the reference core's tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "http/client.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace varnix::refcore_testing {

class RefCore {
 public:
  static constexpr const char* kSecret = "test-secret";

  // Starts the core with `profile` on a free controller port; `env` entries ("NAME=value") are
  // added to its environment.
  explicit RefCore(const std::string& profile, const std::vector<std::string>& env = {});

  // A controller call with the bearer secret (or `authorization` when given).
  http::Response Call(const std::string& method, const std::string& path,
                      const std::string& body = "",
                      std::optional<std::string> authorization = std::nullopt) const;
  nlohmann::json Json(const std::string& path) const;
  // Opens the mixed listener on a free port through PATCH "/configs" and returns it.
  std::uint16_t OpenMixedPort() const;
  std::string Url(const std::string& path) const;
  std::uint16_t port() const { return port_; }

  testing::Child& process() { return *process_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  std::unique_ptr<testing::Child> process_;
  std::uint16_t port_ = 0;
  std::unique_ptr<http::Client> client_;
};

// A controller stream (one JSON object per line), read on a thread of its own until destroyed.
class ControllerStream {
 public:
  ControllerStream(const RefCore& core, const std::string& path);
  ~ControllerStream();
  ControllerStream(const ControllerStream&) = delete;
  ControllerStream& operator=(const ControllerStream&) = delete;

  // The answer's status once its head came; 0 when none came within 5 s.
  int Status();
  // The lines so far, once `count` came or `timeout` passed.
  std::vector<nlohmann::json> Lines(std::size_t count,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  static std::size_t OnHead(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);

  std::mutex mutex_;
  std::condition_variable changed_;
  int status_ = 0;
  std::string partial_;
  std::vector<nlohmann::json> lines_;
  std::atomic<bool> stop_{false};
  std::thread reading_;
};

// A web server on 127.0.0.1 that answers every GET with "target says <path>".
class TargetServer {
 public:
  TargetServer();
  ~TargetServer();
  std::uint16_t port() const { return server_->Port(); }
  std::string Url(const std::string& path) const;

 private:
  std::unique_ptr<api::HttpServer> server_;
  std::thread serving_;
};

enum class ProxyKind { kHttpForward, kHttpConnect, kSocks5 };

// GETs `url` through the proxy at 127.0.0.1:port; the body, or nothing when the request failed.
std::optional<std::string> FetchThrough(std::uint16_t port, ProxyKind kind, const std::string& url);

// A UDP server on 127.0.0.1 that sends every datagram back to where it came from.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread serving_;
};

// Sends `payload` to 127.0.0.1:to_port through a SOCKS5 UDP association of the proxy at
// 127.0.0.1:proxy_port; the first datagram that comes back from there, or nothing within 5 s.
// The association first sends a datagram to each of `silent_ports` (destinations that never
// answer must not hold up the others).
std::optional<std::string> EchoThroughSocks5(std::uint16_t proxy_port, std::uint16_t to_port,
                                             const std::string& payload,
                                             const std::vector<std::uint16_t>& silent_ports = {});

// Waits until something accepts TCP connections on 127.0.0.1:port; false after `timeout`.
bool WaitForListener(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace varnix::refcore_testing
