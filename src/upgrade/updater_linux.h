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
#include "upgrade/upgrade.h"

namespace varnix::upgrade {

// Whether dotted version `candidate` is above `current`, number by number ("1.10" > "1.9");
// a part that is no number compares as text.
bool IsNewerVersion(std::string_view candidate, std::string_view current);

// Whether `signature_base64` is a valid Ed25519 signature of `data` by `public_key_base64`.
errors::Status VerifySignature(std::string_view data, std::string_view signature_base64,
                               std::string_view public_key_base64);

struct LinuxUpdaterOptions {
  std::string downloads_dir;  // private folder for the verified package
  std::string public_key;     // base64 Ed25519 key; empty: nothing is trusted
  std::string current_version;
  // Installs the verified package with administrator rights.
  std::function<errors::Status(const std::string& package)> install;
  // Starts the new version and ends this process.
  std::function<void()> restart;
};

std::shared_ptr<UpdaterBridge> NewLinuxUpdater(std::shared_ptr<events::EventBus> bus,
                                               LinuxUpdaterOptions options);

// `pkexec apt-get install <package>`, or `dpkg -i` where apt-get is missing.
errors::Status InstallPackage(const std::string& package);

}  // namespace varnix::upgrade
