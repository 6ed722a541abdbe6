// The profile as the core must get it, and the TUN settings the app adds: text and JSON in, text
// out.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace varnix::clash {

// The TUN settings the app puts into every profile while TUN is on; "device" only when given.
nlohmann::json TunTemplate(std::string_view device);

// The profile with "mode" Rule and without listener ports ("mixed-port", "port", "socks-port"),
// and, when `tun` is given, with its members replacing the profile's own. Text that is not a YAML
// mapping comes back unchanged; a mapping that cannot be written back as one comes back empty,
// which no core takes.
std::string PatchProfile(const std::string& profile, const nlohmann::json* tun);

// Whether a patched profile is a YAML mapping the core can take.
errors::Status CheckProfile(const std::string& patched);

// "utun" and the smallest number from 0 up that no "utunN" interface uses (N below the count).
std::string calculateInterfaceName(const std::vector<std::string>& interfaces);

}  // namespace varnix::clash
