// What the platform blockers share: which interfaces are the tunnel's, and how their log shows a
// list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnix::dnsblock {

// The tunnel's own interfaces, which blocking leaves alone: the one named `tunnel`, and every
// "utun" followed by digits (the names the core gives its devices).
bool IsTunnelInterface(std::string_view name, std::string_view tunnel);

// A list as the daemon's log shows one: "[a b c]".
std::string Listed(const std::vector<std::string>& items);

}  // namespace varnix::dnsblock
