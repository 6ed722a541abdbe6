// The Linux updater: reads the update feed, downloads a newer Linux package in the background,
// checks its length and Ed25519 signature, offers it to the page through the update window's
// events, and installs it with the system's package tool on the user's word.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "events/events.h"
#include "upgrade/package_signature.h"
#include "upgrade/upgrade.h"

namespace varnix::upgrade {

// Whether dotted version `candidate` is above `current`, number by number ("1.10" > "1.9");
// a part that is no number compares as text.
bool IsNewerVersion(std::string_view candidate, std::string_view current);

struct LinuxUpdaterOptions {
  std::string downloads_dir;  // private folder for the verified package
  std::string public_key;     // base64 Ed25519 key; empty: nothing is trusted
  std::string current_version;
  // Installs the verified package, signed by `signature` (base64), with administrator rights.
  std::function<errors::Status(const std::string& package, const std::string& signature)> install;
  // Ends this process the normal way, and starts the new version then.
  std::function<void()> restart;
};

std::shared_ptr<UpdaterBridge> NewLinuxUpdater(std::shared_ptr<events::EventBus> bus,
                                               LinuxUpdaterOptions options);

// `pkexec orvald install-update <package> <signature>`: the daemon program checks the signature
// again on the bytes it installs, as the superuser (see the daemon's update_install.h).
errors::Status InstallPackage(const std::string& package, const std::string& signature);

}  // namespace varnix::upgrade
