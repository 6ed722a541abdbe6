// The Linux system proxy, one implementation per desktop: sysproxy_linux.cpp picks the desktop
// from XDG_CURRENT_DESKTOP and holds what the desktops share, sysproxy_linux_gnome.cpp writes
// GNOME's settings (gsettings) and sysproxy_linux_kde.cpp KDE Plasma's (kioslaverc).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "sysproxy/sysproxy.h"

namespace varnix::sysproxy {

enum class LinuxDesktop { kGnome, kKde, kUnsupported };

// The desktop whose proxy settings apply, from XDG_CURRENT_DESKTOP: a colon-separated list, most
// specific first, compared without regard to case. The first name known here decides.
LinuxDesktop DesktopOf(std::string_view xdg_current_desktop);

struct ProxyEndpoint {
  std::string host;  // without brackets
  int port = 0;
};
// The host and port of a TurnOn address, or an error naming the address.
errors::Result<ProxyEndpoint> ParseProxyAddress(const std::string& address);

std::shared_ptr<SystemProxy> NewGnomeSystemProxy();
std::shared_ptr<SystemProxy> NewKdeSystemProxy();

}  // namespace varnix::sysproxy
