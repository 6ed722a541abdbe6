// `DnsBlock`: points the DNS servers of every network service at a fixed resolver while the
// tunnel is up, and puts the saved ones back. The saved settings are also kept in a file while
// blocking is on, so that a daemon that ends without switching blocking off puts them back when
// it starts again.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/platform.h"
#include "core/registry.h"
#include "errors/errors.h"

namespace varnix::dnsblock {

class DnsBlock {
 public:
  virtual ~DnsBlock() = default;
  virtual errors::Status Start(std::string_view tunnel) = 0;
  virtual errors::Status Stop() = 0;
};

// The resolver every blocked service is pointed at.
inline constexpr const char* kBlockServer = "1.0.0.1";

// The files the blocker touches.
struct Paths {
  std::filesystem::path saved;        // the settings to put back, present while blocking is on
  std::filesystem::path resolv_conf;  // the system's resolver file (Linux without resolved)
};
Paths DefaultPaths(Platform platform);

// The blocker of a platform, with blocking off (after putting back what a blocker that ended
// while blocking had saved) and its watch on network changes running.
std::shared_ptr<DnsBlock> NewBlocker(Platform platform, const Paths& paths);

// Provider of the host's blocker.
errors::Result<std::shared_ptr<DnsBlock>> NewBlockerService(Registry& registry);

}  // namespace varnix::dnsblock
