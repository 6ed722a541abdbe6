/*
 * Recognises tunnel interfaces by name and formats lists.
 */
#include "dnsblock/dnsblock_shared.h"

#include <fmt/ranges.h>

namespace varnix::dnsblock {

bool IsTunnelInterface(std::string_view name, std::string_view tunnel) {
  if (!tunnel.empty() && name == tunnel) return true;
  // Cutting trailing digits turns "utun12" into "utun"; "utun3a" stays whole and fails.
  return name.substr(0, name.find_last_not_of("0123456789") + 1) == "utun";
}

std::string Listed(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace varnix::dnsblock
