// What the page learns about the platform, to offer only the run modes that work here: the
// "/api/platform/info" route.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/platform.h"
#include "errors/errors.h"

namespace varnix::platform {

// The architecture word of this build ("amd64", "arm64", ...).
std::string_view BuildArch();

// {"platform", "arch", "sysVersion"}: "darwin" with "amd64" (the macOS build is for x86-64), or
// "linux" with this build's architecture; sysVersion is the kernel release's first field.
errors::Result<nlohmann::json> PlatformAnswer(Platform platform, std::string_view kernel_release);

}  // namespace varnix::platform
