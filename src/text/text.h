// Small text helpers shared by the programs.
#pragma once

#include <string>
#include <string_view>

namespace varnix::text {

// The text without leading and trailing ASCII white space (space, tab, line ends, form feed).
std::string TrimSpace(std::string_view text);

// Replaces every occurrence of `from` (not empty) in `text` by `to`, left to right.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to);

// Text as XML character data that is always well-formed: the five special characters and line
// ends as references, characters XML cannot hold (other controls, bytes that are not UTF-8) as
// U+FFFD.
std::string XmlEscape(std::string_view text);

}  // namespace varnix::text
