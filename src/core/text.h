// Small text helpers shared by the programs.
#pragma once

#include <string>
#include <string_view>

namespace varnix::text {

// The text without leading and trailing ASCII white space (space, tab, line ends, form feed).
std::string TrimSpace(std::string_view text);

}  // namespace varnix::text
