/*
 * Builds the page's platform answer from the architecture fixed at compile time and the first
 * number of the kernel release.
 */
#include "platform/platform_info.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace varnix::platform {

std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

errors::Result<nlohmann::json> PlatformAnswer(Platform platform, std::string_view kernel_release) {
  // "6.8.0-45-generic" gives "6"; without a dot, find returns npos and the whole text is taken.
  auto major_text = kernel_release.substr(0, kernel_release.find('.'));
  int major = 0;
  auto [end, ec] = std::from_chars(major_text.data(), major_text.data() + major_text.size(), major);
  // Both checks are needed: from_chars stops quietly at the first non-digit, so "6x" would
  // otherwise pass as 6.
  if (ec != std::errc() || end != major_text.data() + major_text.size()) {
    return errors::Fail("parse kernel release " + errors::Quote(kernel_release) +
                        ": its first field is not a number");
  }
  bool darwin = platform == Platform::kDarwin;
  return nlohmann::json{{"platform", darwin ? "darwin" : "linux"},
                        {"arch", darwin ? "amd64" : BuildArch()},
                        {"sysVersion", major}};
}

}  // namespace varnix::platform
