/*
 * Picks the blocker class and its file paths for a platform. Constructing a blocker and starting
 * its watch are separate steps, since the macOS watch takes a weak pointer to the blocker, which
 * exists only once a shared_ptr owns it.
 */
#include "dnsblock/dnsblock.h"

#include "dnsblock/dnsblock_darwin.h"
#include "dnsblock/dnsblock_linux.h"

namespace varnix::dnsblock {

Paths DefaultPaths(Platform platform) {
  switch (platform) {
    case Platform::kDarwin:
      return {"/Library/Application Support/com.nuvrelnetwork.daemon/dnsblock.json",
              "/etc/resolv.conf"};
    case Platform::kLinux:
      return {"/var/lib/orvald/dnsblock.json", "/etc/resolv.conf"};
  }
  return {};
}

std::shared_ptr<DnsBlock> NewBlocker(Platform platform, const Paths& paths) {
  if (platform == Platform::kDarwin) {
    auto blocker = std::make_shared<darwinDnsBlocker>(paths);
    blocker->StartWatching(OpenRoutingSocket);
    return blocker;
  }
  // Every platform other than macOS gets this blocker.
  auto blocker = std::make_shared<linuxDnsBlocker>(paths);
  blocker->StartWatching();
  return blocker;
}

errors::Result<std::shared_ptr<DnsBlock>> NewBlockerService(Registry&) {
  return NewBlocker(kHostPlatform, DefaultPaths(kHostPlatform));
}

}  // namespace varnix::dnsblock
