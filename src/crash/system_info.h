// What crash reports say about the machine: the "os" and "device" contexts, read once.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/platform.h"
#include "errors/errors.h"

namespace varnix::crash {

struct SystemInfo {
  std::string os_name;  // "macOS" or "Linux"
  std::optional<std::string> os_version;
  std::optional<std::string> kernel_version;
  std::optional<std::string> build;  // macOS: `sysctl -n kern.osversion`, line end included
  std::optional<std::string> arch;
  // The first processor entry: its cores, model name and clock (MHz); absent when unknown.
  std::optional<int> processor_count;
  std::optional<std::string> cpu_description;
  std::optional<double> processor_frequency;
};

// Reads the running system. system_info_darwin.cpp runs "sw_vers", "sysctl" and "uname" (found
// on PATH, so tests can stand them in); system_info_linux.cpp reads os-release, uname and
// /proc/cpuinfo.
SystemInfo ReadDarwinSystemInfo();
SystemInfo ReadLinuxSystemInfo();
SystemInfo ReadSystemInfo(Platform platform = kHostPlatform);

// The running kernel's release text, such as "23.1.0" or "6.1.0-18-amd64".
errors::Result<std::string> KernelRelease();
nlohmann::json OsContext(const SystemInfo& info);
nlohmann::json DeviceContext(const SystemInfo& info);
std::string Describe(const SystemInfo& info);

// The contexts of this process, computed on first use.
const nlohmann::json& CurrentOsContext();
const nlohmann::json& CurrentDeviceContext();

}  // namespace varnix::crash
