// One c-ares channel driven on the calling thread. With a dialer, the channel speaks DNS over TCP
// on connections from that dialer instead of sockets of its own, and is kept for later lookups
// once done.
#pragma once

#include <ares.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "dns/resolver.h"
#include "errors/errors.h"

namespace varnix::dns {

// One lookup's channel. The socket numbers c-ares sees for dialled connections are eventfds that
// only give each connection an identity.
class Lookup {
 public:
  Lookup(const Dialer* dial, Deadline deadline) : dial_(dial), deadline_(deadline) {}
  ~Lookup();
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  errors::Status Init();
  ares_channel channel() const { return channel_; }
  // Runs the channel until `done` or the deadline; past the deadline the queries are cancelled.
  void Run(const bool& done);
  // What went wrong on the last failed connection, to explain a failed lookup.
  const std::optional<errors::Error>& transport_error() const { return transport_error_; }

 private:
  static ares_socket_t Open(int family, int type, int protocol, void* self);
  static int CloseSocket(ares_socket_t socket, void* self);
  static int Connect(ares_socket_t socket, const sockaddr* address, ares_socklen_t length,
                     void* self);
  static ares_ssize_t Receive(ares_socket_t socket, void* data, size_t length, int flags,
                              sockaddr* from, ares_socklen_t* from_length, void* self);
  static ares_ssize_t Send(ares_socket_t socket, const iovec* vector, int count, void* self);
  static constexpr ares_socket_functions kFunctions = {&Open, &CloseSocket, &Connect, &Receive,
                                                       &Send};

  StreamConn* Find(ares_socket_t socket) const {
    auto found = conns_.find(socket);
    return found != conns_.end() ? found->second.get() : nullptr;
  }
  bool PastDeadline() const {
    return deadline_ != Deadline{} && std::chrono::steady_clock::now() >= deadline_;
  }
  int WaitMillis() const;

  const Dialer* dial_;
  Deadline deadline_;
  ares_channel channel_ = nullptr;
  std::map<ares_socket_t, std::shared_ptr<StreamConn>> conns_;
  std::optional<errors::Error> transport_error_;
};

// "<ip>:<port>", IPv6 in brackets.
std::string AddressText(const sockaddr* address);
// The IP address alone.
std::string IpText(const sockaddr* address);

}  // namespace varnix::dns
