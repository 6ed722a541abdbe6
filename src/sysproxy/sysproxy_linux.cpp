// The Linux system proxy: the desktop's own proxy settings, chosen by the desktop the session
// names. GNOME and the desktops sharing its settings, and KDE Plasma, are supported; any other
// named desktop gets a switch that says so instead of writing settings nothing there reads.
#include "sysproxy/sysproxy_linux.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <ranges>

#include "text/text.h"

namespace varnix::sysproxy {
namespace {

// Desktops whose own proxy panel writes GNOME's settings (org.gnome.system.proxy).
constexpr std::array<std::string_view, 9> kGnomeFamily = {
    "gnome",    "gnome-classic", "gnome-flashback", "unity", "x-cinnamon",
    "cinnamon", "budgie",        "pantheon",        "mate"};

std::string Lower(std::string_view name) {
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

class UnsupportedDesktopProxy final : public SystemProxy {
 public:
  explicit UnsupportedDesktopProxy(std::string desktop) : desktop_(std::move(desktop)) {}

  errors::Result<SystemProxyStatus> Status() override { return Unsupported(); }

 protected:
  errors::Status Enable(const std::string&) override { return Unsupported(); }
  errors::Status Disable() override { return Unsupported(); }

 private:
  std::unexpected<errors::Error> Unsupported() const {
    return errors::Fail(fmt::format(
        "the proxy setting of the desktop \"{}\" is not supported: the system proxy works on "
        "GNOME and KDE Plasma",
        desktop_));
  }

  std::string desktop_;
};

}  // namespace

LinuxDesktop DesktopOf(std::string_view xdg_current_desktop) {
  // A session that names no desktop (a bare X server, a test's Xvfb) keeps GNOME's settings,
  // which GIO and the programs following them read wherever they run.
  if (xdg_current_desktop.empty()) return LinuxDesktop::kGnome;
  for (auto part : xdg_current_desktop | std::views::split(':')) {
    auto name = Lower(std::string_view(part.begin(), part.end()));
    if (name == "kde") return LinuxDesktop::kKde;
    if (std::ranges::find(kGnomeFamily, name) != kGnomeFamily.end()) return LinuxDesktop::kGnome;
  }
  return LinuxDesktop::kUnsupported;
}

errors::Result<ProxyEndpoint> ParseProxyAddress(const std::string& address) {
  auto split = SplitHostPort(address);
  if (!split) return std::unexpected(split.error());
  auto port = text::ParseInteger<int>(split->port);
  if (!port || *port < 0 || *port > 65535) {
    return errors::Fail(fmt::format("address {}: invalid port", address));
  }
  return ProxyEndpoint{.host = split->host, .port = *port};
}

std::shared_ptr<SystemProxy> NewLinuxSystemProxy() {
  const char* named = std::getenv("XDG_CURRENT_DESKTOP");
  std::string desktop = named != nullptr ? named : "";
  switch (DesktopOf(desktop)) {
    case LinuxDesktop::kGnome:
      return NewGnomeSystemProxy();
    case LinuxDesktop::kKde:
      return NewKdeSystemProxy();
    case LinuxDesktop::kUnsupported:
      break;
  }
  return std::make_shared<UnsupportedDesktopProxy>(desktop);
}

}  // namespace varnix::sysproxy
