// A small SOCKS5 proxy on 127.0.0.1 (no authentication, CONNECT only) that counts the connections
// it carries, so a test can tell which node its traffic left through.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace varnix::testing {

class Socks5Node {
 public:
  Socks5Node();
  ~Socks5Node();
  Socks5Node(const Socks5Node&) = delete;
  Socks5Node& operator=(const Socks5Node&) = delete;

  std::uint16_t port() const { return port_; }
  // CONNECT requests carried so far.
  int connections() const { return connections_; }

 private:
  void Accept();
  void Serve(int client);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_ = 0;
  std::mutex mutex_;
  std::vector<int> open_;  // client sockets, shut down at the end
  std::vector<std::thread> threads_;
  std::thread accepting_;
};

}  // namespace varnix::testing
