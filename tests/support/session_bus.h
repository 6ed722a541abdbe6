// A desktop session of a test's own: a private home and runtime folder and a D-Bus session bus
// started for the test, so services the bus activates (dconf, a keyring) keep their state there.
#pragma once

#include <memory>

#include "support/child.h"
#include "support/temp_dir.h"

namespace varnix::testing {

class PrivateSessionBus {
 public:
  PrivateSessionBus();
  // Services the bus started leave with it.
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::filesystem::path& home() const { return home_.path(); }

 private:
  TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv runtime_env_;
  ScopedEnv config_env_;
  Child bus_;
  std::unique_ptr<ScopedEnv> bus_env_;
};

}  // namespace varnix::testing
