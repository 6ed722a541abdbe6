// The mixed proxy listener on 127.0.0.1: HTTP CONNECT, plain HTTP forwarding and SOCKS5 (no
// authentication, CONNECT and UDP ASSOCIATE) on one port, told apart by the first byte a client
// sends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connections.h"
#include "errors/errors.h"
#include "profile.h"
#include "sockets.h"
#include "stream.h"

namespace refcore {

// Where the rules send a destination: the node, the chain of names it took (the node first, then
// the groups that chose it) and the rule that matched.
struct Route {
  Proxy node;
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;
};
using Router = std::function<varnix::errors::Result<Route>(const Metadata& connection)>;

// A connection opened for a destination, with how it was routed.
struct Routed {
  std::unique_ptr<Stream> stream;
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;
};
using RoutedDialer = std::function<varnix::errors::Result<Routed>(const Metadata& connection)>;

class MixedListener {
 public:
  // Listens on 127.0.0.1:port (0 picks a free one); `table` and `threads` must outlive every
  // connection accepted. TCP goes through `dial`, UDP to the nodes `route` chooses.
  static varnix::errors::Result<std::unique_ptr<MixedListener>> Open(std::uint16_t port,
                                                                     RoutedDialer dial,
                                                                     Router route,
                                                                     ConnectionTable& table,
                                                                     ConnectionThreads& threads);
  ~MixedListener();  // stops accepting; open connections carry on
  MixedListener(const MixedListener&) = delete;
  MixedListener& operator=(const MixedListener&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  MixedListener(Socket socket, std::uint16_t port, RoutedDialer dial, Router route,
                ConnectionTable& table, ConnectionThreads& threads);
  void AcceptLoop();

  Socket socket_;
  std::uint16_t port_;
  RoutedDialer dial_;
  Router route_;
  ConnectionTable& table_;
  ConnectionThreads& threads_;
  std::thread acceptor_;
};

}  // namespace refcore
