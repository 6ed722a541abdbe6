// The macOS updater: the framework does the checking, downloading, verifying and installing;
// this side only hands requests to the bridge functions of sparkle_bridge_darwin.m.
#include "upgrade/upgrade.h"

extern "C" {
void spakle_check_update(void);
void sparkle_check_update_background(void);
void sparkle_force_update(void);
int sparkle_session_in_background(void);
}

namespace varnix::upgrade {
namespace {

class SparkleUpdater final : public UpdaterBridge {
 public:
  void CheckForUpdates() override { spakle_check_update(); }
  void CheckForUpdatesBackground() override { sparkle_check_update_background(); }
  void ForceUpdate() override { sparkle_force_update(); }
  bool SessionInProgress() override { return sparkle_session_in_background() != 0; }
};

}  // namespace

errors::Result<std::shared_ptr<UpdaterBridge>> NewUpdaterBridge(Registry&) {
  return std::make_shared<SparkleUpdater>();
}

}  // namespace varnix::upgrade
