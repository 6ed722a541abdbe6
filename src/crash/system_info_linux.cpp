// The machine as Linux describes it: uname, os-release and /proc/cpuinfo.
#include <sys/utsname.h>

#include <fstream>

#include "crash/system_info.h"
#include "crash/system_info_parse.h"
#include "text/text.h"

namespace varnix::crash {

SystemInfo ReadLinuxSystemInfo() {
  SystemInfo info{.os_name = "Linux"};
  utsname name{};
  if (::uname(&name) == 0) {
    info.kernel_version = name.release;
    info.arch = name.machine;
  }
  std::ifstream os_release("/etc/os-release");
  for (std::string line; std::getline(os_release, line);) {
    if (line.starts_with("VERSION_ID=")) {
      // 11 is the length of "VERSION_ID=".
      auto value = line.substr(11);
      // Quotes are optional in os-release: "12" with its quotes has size 4 and keeps the 2
      // characters from index 1, while a bare 12 stays as it is.
      if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
      info.os_version = value;
    }
  }
  // The first processor entry ends at the first blank line.
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line) && !line.empty();) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Tabs pad the key before the colon, so it must be trimmed to match the names below.
    auto key = text::TrimSpace(line.substr(0, colon));
    auto value = text::TrimSpace(line.substr(colon + 1));
    if (key == "cpu cores") info.processor_count = ToInt(value);
    if (key == "model name") info.cpu_description = value;
    if (key == "cpu MHz") info.processor_frequency = ToDouble(value);
  }
  // Some systems list a model but no "cpu cores"; without a count DeviceContext would leave out
  // the model as well.
  if (info.cpu_description && !info.processor_count) info.processor_count = 1;
  return info;
}

}  // namespace varnix::crash
