// Number parsing shared by the system readers; nothing when the text holds no number.
#pragma once

#include <optional>
#include <string>

namespace varnix::crash {

std::optional<double> ToDouble(const std::string& text);
std::optional<int> ToInt(const std::string& text);

}  // namespace varnix::crash
