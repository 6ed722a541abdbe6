// This build has no DNS blocker of its own yet: switching it on fails with a clear text, and
// switching it off has nothing to restore.
#include "daemon/dnsblock.h"

namespace varnix::dnsblock {
namespace {

class Unavailable final : public DnsBlock {
 public:
  errors::Status Start(std::string_view) override {
    return errors::Fail("DNS blocking is not available on this system");
  }
  errors::Status Stop() override { return {}; }
};

}  // namespace

errors::Result<std::shared_ptr<DnsBlock>> NewBlockerService(Registry&) {
  return std::make_shared<Unavailable>();
}

}  // namespace varnix::dnsblock
