// Updates: the newest release in the update feed, the bridge to the platform's updater and the
// "/api/upgrade" routes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform.h"
#include "core/registry.h"
#include "errors/errors.h"
#include "upgrade/appcast.h"

namespace varnix::upgrade {

// The feed's "os" word for the platform's own packages: "macos" on darwin, "linux" on Linux.
std::string_view FeedSystem(Platform platform);
// The newest item for the platform: "os" compared without case and surrounding white space,
// newest "pubDate" first (whole seconds); none when no item is for the platform.
std::optional<upgrade::Item> LatestItem(std::vector<upgrade::Item> items, Platform platform);
// Fetches and parses "/appcast.xml" from the update host and picks LatestItem. The HTTP status is
// not looked at: whatever body arrives is parsed.
errors::Result<std::optional<upgrade::Item>> FetchLatestSparkleItem(
    Platform platform = kHostPlatform);

}  // namespace varnix::upgrade

namespace varnix::upgrade {

enum UpdateState : std::uint8_t {
  Latest = 0,      // never answered by this side
  Found = 1,       // a check was handed to the updater
  InProgress = 2,  // the updater already runs a session; nothing new started
};

// The short version of the newest item, or "no latest version found".
errors::Result<std::string> FetchLatestVersion();

// The platform's updater: downloads, verifies and installs releases of the feed.
class UpdaterBridge {
 public:
  virtual ~UpdaterBridge() = default;
  virtual void CheckForUpdates() = 0;            // user-initiated: the updater shows its progress
  virtual void CheckForUpdatesBackground() = 0;  // shows nothing unless an update is found
  virtual void ForceUpdate() = 0;
  virtual bool SessionInProgress() = 0;
};

// The platform's bridge (provider of UpdaterBridge).
errors::Result<std::shared_ptr<UpdaterBridge>> NewUpdaterBridge(Registry& registry);

// Hands one check to the updater: state 2 when a session already runs, else 1. Background wins
// over force.
errors::Result<UpdateState> CheckUpdate(UpdaterBridge& bridge, bool background, bool force);

// GET "/api/upgrade/version", POST "/api/upgrade/check", GET "/api/upgrade/latest".
void BuildUpgradeRoute(Registry& registry);

}  // namespace varnix::upgrade
