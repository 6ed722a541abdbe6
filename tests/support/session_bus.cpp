/*
 * Points the home and runtime variables at a temporary folder before starting the bus, so the bus
 * inherits them. Its address is exported only once the bus has printed it; SIGTERM ends it.
 */
#include "support/session_bus.h"

#include <signal.h>

#include <stdexcept>

namespace varnix::testing {

using namespace std::chrono_literals;

PrivateSessionBus::PrivateSessionBus()
    : home_env_("HOME", home_.path().string()),
      runtime_env_("XDG_RUNTIME_DIR", home_.path().string()),
      config_env_("XDG_CONFIG_HOME", (home_.path() / ".config").string()),
      bus_("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"}) {
  auto address = bus_.ReadLine(10s);
  if (!address) throw std::runtime_error("no session bus: " + bus_.Stderr());
  bus_env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", *address);
}

PrivateSessionBus::~PrivateSessionBus() {
  bus_.Signal(SIGTERM);
  bus_.Wait(5s);
}

}  // namespace varnix::testing
