/*
 * Cuts the view at its first and last non-blank characters and copies the middle; all-blank input
 * gives an empty string.
 */
#include "core/text.h"

namespace varnix::text {

std::string TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace varnix::text
