// The profile's DNS listener (`dns.listen`): UDP and TCP on one loopback address and port, each
// query answered by the core's DNS.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "connections.h"
#include "errors/errors.h"
#include "sockets.h"

namespace refcore {

class DnsListener {
 public:
  // An answer in wire format to a query in wire format; a failure sends nothing back.
  using Answerer = std::function<varnix::errors::Result<std::string>(std::string_view query)>;

  // Listens on `address` ("127.0.0.1:1053"; a host that is not loopback is refused; port 0 picks
  // a free one); `threads` must outlive every query taken.
  static varnix::errors::Result<std::unique_ptr<DnsListener>> Open(const std::string& address,
                                                                   Answerer answer,
                                                                   ConnectionThreads& threads);
  ~DnsListener();  // stops taking queries; those being answered carry on
  DnsListener(const DnsListener&) = delete;
  DnsListener& operator=(const DnsListener&) = delete;

  const std::string& Address() const { return address_; }

 private:
  DnsListener(std::shared_ptr<Socket> udp, Socket tcp, std::string address, Answerer answer,
              ConnectionThreads& threads);
  void ServeDatagrams();
  void AcceptConnections();

  std::shared_ptr<Socket> udp_;  // shared with the answers under way
  Socket tcp_;
  std::string address_;
  Answerer answer_;
  ConnectionThreads& threads_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<std::atomic<int>> in_flight_ = std::make_shared<std::atomic<int>>(0);
  std::thread datagrams_;
  std::thread connections_;
};

}  // namespace refcore
