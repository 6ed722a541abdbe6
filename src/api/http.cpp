/*
 * Looks up headers and splits a request target, returning views into the caller's strings that
 * must not outlive them.
 */
#include "api/http.h"

#include <algorithm>
#include <cctype>

namespace varnix::api {

std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          // tolower is undefined for negative char values, so bytes above 0x7F go through unsigned
          // char.
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return std::nullopt;
}

std::string_view Request::Path() const {
  std::string_view t = target;
  // Without a '?', npos keeps the whole target.
  return t.substr(0, t.find('?'));
}

std::string_view Request::Query() const {
  std::string_view t = target;
  auto mark = t.find('?');
  return mark == std::string_view::npos ? std::string_view() : t.substr(mark + 1);
}

}  // namespace varnix::api
