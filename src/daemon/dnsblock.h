// `DnsBlock`: points the DNS servers of every network service at a fixed resolver while the
// tunnel is up, and puts the saved ones back.
#pragma once

#include <memory>
#include <string_view>

#include "core/errors.h"
#include "core/registry.h"

namespace varnix::dnsblock {

class DnsBlock {
 public:
  virtual ~DnsBlock() = default;
  virtual errors::Status Start(std::string_view tunnel) = 0;
  virtual errors::Status Stop() = 0;
};

// Provider of the platform's blocker.
errors::Result<std::shared_ptr<DnsBlock>> NewBlockerService(Registry& registry);

}  // namespace varnix::dnsblock
