/*
 * Turns a UUID's text into its raw bytes, checking the whole form before any digit is converted.
 */
#include "uuid.h"

#include <cctype>

namespace refcore {

std::optional<std::string> UuidBytes(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
    // Refuses a missing dash at the four places and a dash anywhere else, so exactly 32 digits
    // remain.
    if (dash_here != (text[i] == '-')) return std::nullopt;
    if (dash_here) continue;
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    hex += text[i];
  }
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace refcore
