// The machine as macOS tools describe it.
#include "crash/system_info.h"
#include "crash/system_info_parse.h"
#include "run/run.h"
#include "text/text.h"

namespace varnix::crash {
namespace {

// The output of a command, or nothing when it fails.
std::optional<std::string> CommandOutput(const std::string& path, std::vector<std::string> args) {
  auto out =
      run::ExecOutput({.path = path, .args = std::move(args), .timeout = run::kToolDeadline});
  if (!out.status) return std::nullopt;
  // Returned raw, with the line end the tool prints; TrimmedOutput strips it.
  return out.text;
}

std::optional<std::string> TrimmedOutput(const std::string& path, std::vector<std::string> args) {
  auto out = CommandOutput(path, std::move(args));
  if (!out) return std::nullopt;
  return text::TrimSpace(*out);
}

}  // namespace

// Each command fails on its own: without sw_vers, os_version stays empty and the other fields are
// still read.
SystemInfo ReadDarwinSystemInfo() {
  SystemInfo info{.os_name = "macOS"};
  info.os_version = TrimmedOutput("sw_vers", {"-productVersion"});
  info.kernel_version = TrimmedOutput("uname", {"-r"});
  info.arch = TrimmedOutput("uname", {"-m"});
  info.build = CommandOutput("sysctl", {"-n", "kern.osversion"});
  auto cores = CommandOutput("sysctl", {"-n", "machdep.cpu.core_count"});
  auto brand = CommandOutput("sysctl", {"-n", "machdep.cpu.brand_string"});
  auto hertz = CommandOutput("sysctl", {"-n", "hw.cpufrequency"});
  // DeviceContext reports the processor only with both count and model, so one without the other
  // is not kept.
  if (cores && brand) {
    // No trimming is needed, as ToInt ignores what follows the number.
    info.processor_count = ToInt(*cores);
    info.cpu_description = text::TrimSpace(*brand);
    if (hertz) {
      // The tool answers in hertz and the field holds MHz: 2400000000 becomes 2400.
      if (auto hz = ToDouble(*hertz)) info.processor_frequency = *hz / 1e6;
    }
  }
  return info;
}

}  // namespace varnix::crash
