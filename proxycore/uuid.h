// The user ids of VLESS and VMess nodes: UUIDs in their usual text form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace refcore {

// The 16 bytes of "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hex digits, any case); nothing when
// `text` is not of that form.
std::optional<std::string> UuidBytes(std::string_view text);

}  // namespace refcore
