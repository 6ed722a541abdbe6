// Name lookups of this process. The stub resolver is c-ares; when a dialer is given, every DNS
// exchange of it travels over a connection from that dialer instead of the network.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "dns/conn.h"
#include "errors/errors.h"

namespace varnix::dns {

// Opens a connection for one DNS exchange; the network kind and server address are the stub
// resolver's own and may be ignored.
using Dialer = std::function<errors::Result<std::shared_ptr<StreamConn>>(std::string_view network,
                                                                         std::string_view address)>;

struct SRV {
  std::string Target;  // fully qualified, with its trailing dot
  std::uint16_t Port = 0;
  std::uint16_t Priority = 0;
  std::uint16_t Weight = 0;
};

class NameResolver {
 public:
  // The system's resolver.
  NameResolver() = default;
  // The stub resolver with every exchange dialled through `dial`.
  explicit NameResolver(Dialer dial) : dial_(std::move(dial)) {}

  bool PreferStub() const { return static_cast<bool>(dial_); }

  // The SRV records of "_<service>._<proto>.<name>" (of `name` itself when service and proto are
  // both empty), sorted by priority and shuffled by weight within one priority (RFC 2782).
  errors::Result<std::vector<SRV>> LookupSRV(std::string_view service, std::string_view proto,
                                             std::string_view name) const;
  // One text per TXT record, its strings joined.
  errors::Result<std::vector<std::string>> LookupTXT(std::string_view name) const;
  // IPv4 then IPv6 addresses of a host, the hosts file first; gives up once `deadline` (if not
  // zero) has passed.
  errors::Result<std::vector<std::string>> LookupHost(const std::string& host,
                                                      Deadline deadline = {}) const;

 private:
  Dialer dial_;
};

// The process-wide resolver: the system's until one is installed.
void SetDefaultResolver(std::shared_ptr<const NameResolver> resolver);
std::shared_ptr<const NameResolver> DefaultResolver();

// Orders SRV records as RFC 2782 says: by priority, and within one priority by a random draw
// weighted by weight.
void SortSRV(std::vector<SRV>& records, std::mt19937& random);

}  // namespace varnix::dns
