/*
 * Builds the "os" and "device" JSON of a crash report from one reading of the machine.
 * ReadSystemInfo picks the platform's reader, and OsContext and DeviceContext turn its result into
 * JSON, leaving out optional values that are unknown. The Current functions keep their results in
 * function statics, so the machine is read and logged on first use and not again.
 */
#include "crash/system_info.h"

#include <spdlog/spdlog.h>
#include <sys/utsname.h>

#include <cerrno>

#include "crash/system_info_parse.h"

namespace varnix::crash {

std::optional<double> ToDouble(const std::string& text) {
  try {
    // stod skips leading blanks and stops after the number, so "8" with a line end still gives 8;
    // text without a number throws and gives nothing.
    return std::stod(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<int> ToInt(const std::string& text) {
  auto value = ToDouble(text);
  if (!value) return std::nullopt;
  // Drops the fraction: "2.9" gives 2.
  return static_cast<int>(*value);
}

errors::Result<std::string> KernelRelease() {
  utsname name{};
  if (::uname(&name) != 0) return std::unexpected(errors::FromErrno("uname", "", errno));
  return std::string(name.release);
}

namespace {

template <class T>
void PutIf(nlohmann::json& map, const char* key, const std::optional<T>& value) {
  if (value) map[key] = *value;
}

}  // namespace

SystemInfo ReadSystemInfo(Platform platform) {
  return platform == Platform::kDarwin ? ReadDarwinSystemInfo() : ReadLinuxSystemInfo();
}

nlohmann::json OsContext(const SystemInfo& info) {
  nlohmann::json os = {{"type", "os"}, {"name", info.os_name}};
  PutIf(os, "version", info.os_version);
  PutIf(os, "kernel_version", info.kernel_version);
  PutIf(os, "build", info.build);
  return os;
}

nlohmann::json DeviceContext(const SystemInfo& info) {
  nlohmann::json device = nlohmann::json::object();
  PutIf(device, "arch", info.arch);
  // Count and model go in together or not at all, and the clock never goes without them.
  if (info.processor_count && info.cpu_description) {
    device["processor_count"] = *info.processor_count;
    device["cpu_description"] = *info.cpu_description;
    PutIf(device, "processor_frequency", info.processor_frequency);
  }
  return device;
}

std::string Describe(const SystemInfo& info) {
  return fmt::format("{} {} (kernel {}, {})", info.os_name, info.os_version.value_or("?"),
                     info.kernel_version.value_or("?"), info.arch.value_or("?"));
}

namespace {

const SystemInfo& CurrentInfo() {
  // Both contexts draw on this one reading, and concurrent first calls wait for it.
  static const SystemInfo info = [] {
    auto read = ReadSystemInfo();
    spdlog::info("{}", Describe(read));
    return read;
  }();
  return info;
}

}  // namespace

const nlohmann::json& CurrentOsContext() {
  static const nlohmann::json os = OsContext(CurrentInfo());
  return os;
}

const nlohmann::json& CurrentDeviceContext() {
  static const nlohmann::json device = DeviceContext(CurrentInfo());
  return device;
}

}  // namespace varnix::crash
