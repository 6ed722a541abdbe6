// The operating system a piece of platform code is written for. Platform code takes it as a
// parameter where that lets the tests here exercise the darwin variant too.
#pragma once

namespace varnix {

enum class Platform { kDarwin, kLinux };

#if defined(__APPLE__)
inline constexpr Platform kHostPlatform = Platform::kDarwin;
#else
inline constexpr Platform kHostPlatform = Platform::kLinux;
#endif

}  // namespace varnix
