// The root side of installing an update of the app ("orvald install-update PACKAGE SIGNATURE", run
// through pkexec). The package file lies in the user's folder, where the user's other programs
// could change it after the app checked it: so it is read once, into memory, its signature by the
// publisher is checked on those bytes with this build's key, and exactly those bytes are installed,
// from a folder only the superuser can write, without the package tool asking anything.
#pragma once

#include <chrono>
#include <string>

#include "errors/errors.h"

namespace varnix::daemon {

struct UpdateInstallOptions {
  std::string public_key;                                         // base64 Ed25519: the publisher's
  std::string work_root = "/var/cache/nuvrel-network";            // made 0700 when missing
  std::chrono::milliseconds deadline = std::chrono::minutes(15);  // the package tool's time
};

errors::Status InstallUpdate(const std::string& package, const std::string& signature,
                             const UpdateInstallOptions& options);

}  // namespace varnix::daemon
