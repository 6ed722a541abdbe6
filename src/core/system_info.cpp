#include "core/system_info.h"

#include <spdlog/spdlog.h>
#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "core/run.h"

namespace varnix::safe {
namespace {

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  size_t start = text.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : text.substr(start);
}

// The output of a command, or nothing when it fails.
std::optional<std::string> CommandOutput(const std::string& path, std::vector<std::string> args) {
  auto out = run::ExecOutput({.path = path, .args = std::move(args)});
  if (!out.status) return std::nullopt;
  return out.text;
}

std::optional<double> ToDouble(const std::string& text) {
  try {
    return std::stod(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<int> ToInt(const std::string& text) {
  auto value = ToDouble(text);
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

void ReadUname(SystemInfo& info) {
  utsname name{};
  if (::uname(&name) != 0) return;
  info.kernel_version = name.release;
  info.arch = name.machine;
}

SystemInfo ReadLinux() {
  SystemInfo info{.os_name = "Linux"};
  ReadUname(info);
  std::ifstream os_release("/etc/os-release");
  for (std::string line; std::getline(os_release, line);) {
    if (line.starts_with("VERSION_ID=")) {
      auto value = line.substr(11);
      if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
      info.os_version = value;
    }
  }
  // The first processor entry ends at the first blank line.
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line) && !line.empty();) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto key = Trimmed(line.substr(0, colon)), value = Trimmed(line.substr(colon + 1));
    if (key == "cpu cores") info.processor_count = ToInt(value);
    if (key == "model name") info.cpu_description = value;
    if (key == "cpu MHz") info.processor_frequency = ToDouble(value);
  }
  if (info.cpu_description && !info.processor_count) info.processor_count = 1;
  return info;
}

SystemInfo ReadDarwin() {
  SystemInfo info{.os_name = "macOS"};
  if (auto version = CommandOutput("sw_vers", {"-productVersion"}))
    info.os_version = Trimmed(*version);
  if (auto kernel = CommandOutput("uname", {"-r"})) info.kernel_version = Trimmed(*kernel);
  if (auto arch = CommandOutput("uname", {"-m"})) info.arch = Trimmed(*arch);
  info.build = CommandOutput("sysctl", {"-n", "kern.osversion"});
  auto cores = CommandOutput("sysctl", {"-n", "machdep.cpu.core_count"});
  auto brand = CommandOutput("sysctl", {"-n", "machdep.cpu.brand_string"});
  auto hertz = CommandOutput("sysctl", {"-n", "hw.cpufrequency"});
  if (cores && brand) {
    info.processor_count = ToInt(*cores);
    info.cpu_description = Trimmed(*brand);
    if (hertz) {
      if (auto hz = ToDouble(*hertz)) info.processor_frequency = *hz / 1e6;
    }
  }
  return info;
}

template <class T>
void PutIf(nlohmann::json& map, const char* key, const std::optional<T>& value) {
  if (value) map[key] = *value;
}

}  // namespace

SystemInfo ReadSystemInfo(Platform platform) {
  return platform == Platform::kDarwin ? ReadDarwin() : ReadLinux();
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

}  // namespace varnix::safe
