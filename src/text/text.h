// Small text helpers shared by the programs.
#pragma once

#include <charconv>
#include <optional>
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

// The whole text as a decimal integer of type T: no sign where T has none, no spaces, no rest.
template <class T>
std::optional<T> ParseInteger(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The same, and only from `least` to `most`.
template <class T>
std::optional<T> ParseInteger(std::string_view text, T least, T most) {
  auto value = ParseInteger<T>(text);
  if (!value || *value < least || *value > most) return std::nullopt;
  return value;
}

}  // namespace varnix::text
