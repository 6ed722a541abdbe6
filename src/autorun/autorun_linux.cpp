// The Linux login item: an XDG autostart entry that desktop sessions start at login, running the
// executable with "-autorun".
#include <fmt/format.h>

#include "autorun/autorun.h"
#include "settings/settings.h"

namespace varnix::autorun {
namespace fs = std::filesystem;
namespace {

// One argument of the Exec key: in double quotes with ", `, $ and \ escaped, % doubled; then the
// value escapes of the entry file (\ as \\, line ends as \n).
std::string ExecArgument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\n') {
      value += "\\n";
    } else if (c == '\r') {
      value += "\\r";
    } else if (c == '\t') {
      value += "\\t";
    } else {
      value += c;
    }
  }
  return value;
}

class LinuxAutorun final : public Service {
 public:
  LinuxAutorun(fs::path autostart, std::string exe)
      : entry_file_(autostart / fmt::format("{}.desktop", kClientLabel)), exe_(std::move(exe)) {}

  errors::Status Register() override {
    return WriteIfDifferent(entry_file_, AutostartEntryText(exe_));
  }
  errors::Status Unregister() override { return RemoveFile(entry_file_); }

 private:
  fs::path entry_file_;
  std::string exe_;
};

}  // namespace

std::string AutostartEntryText(std::string_view exe) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={} -autorun\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      settings::Current().product_name, ExecArgument(exe));
}

std::shared_ptr<Service> NewLinuxAutorun(fs::path autostart, std::string exe) {
  return std::make_shared<LinuxAutorun>(std::move(autostart), std::move(exe));
}

}  // namespace varnix::autorun
