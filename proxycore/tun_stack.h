// The user-space TCP/IP stack behind the TUN device: lwIP, run on one thread of its own with its
// own event loop. It terminates every TCP connection the machine sends into the device and hands
// it, like a client of the mixed port, to the rules and outbounds; it answers DNS queries sent to
// the hijacked addresses through `answer_dns` and drops every other packet.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "connections.h"
#include "errors/errors.h"
#include "mixed_listener.h"
#include "tun_settings.h"

namespace refcore {

// The answer to one DNS query (wire format, without the TCP length) sent to address:port (an
// IPv4 or IPv6 literal); called on a thread of its own, so it may take its time.
using DnsAnswerer = std::function<varnix::errors::Result<std::string>(
    const std::string& query, const std::string& address, std::uint16_t port)>;

class TunStack {
 public:
  struct Options {
    int tun_fd;  // the device, non-blocking; it must outlive the stack
    TunSettings settings;
    RoutedDialer dial;
    Router route;  // where captured UDP goes
    // The destination a captured address stands for: a fake-IP address's name, else itself.
    std::function<std::string(const std::string& address)> real_destination;
    DnsAnswerer answer_dns;
  };
  // One stack per process at a time (lwIP keeps its state in globals). `table` and `threads` must
  // outlive every connection the stack hands over.
  static varnix::errors::Result<std::unique_ptr<TunStack>> Start(Options options,
                                                                 ConnectionTable& table,
                                                                 ConnectionThreads& threads);
  ~TunStack();  // stops the loop; the captured connections are reset
  TunStack(const TunStack&) = delete;
  TunStack& operator=(const TunStack&) = delete;

  class Loop;

 private:
  explicit TunStack(std::unique_ptr<Loop> loop);
  std::unique_ptr<Loop> loop_;
};

}  // namespace refcore
