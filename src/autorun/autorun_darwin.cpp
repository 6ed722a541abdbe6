// The macOS login item: the platform's login-item service where the system has it (macOS 13 and
// later), else a per-user launchd agent that starts the executable with "-autorun". The agent is
// not loaded at once; launchd picks it up at the next login.
#include <fmt/format.h>

#include "autorun/autorun.h"
#include "text/text.h"

namespace varnix::autorun {
namespace fs = std::filesystem;
namespace {

class DarwinAutorun final : public Service {
 public:
  DarwinAutorun(fs::path launch_agents, std::string exe,
                std::shared_ptr<LoginItemService> login_items)
      : agent_file_(launch_agents / fmt::format("{}.plist", kClientLabel)),
        exe_(std::move(exe)),
        login_items_(std::move(login_items)) {}

  errors::Status Register() override {
    if (login_items_->Supported()) {
      (void)RemoveFile(agent_file_);         // no launchd agent beside the login item
      (void)login_items_->SetEnabled(true);  // a refusal is the system's to log
      return {};
    }
    return WriteIfDifferent(agent_file_, LaunchAgentText(exe_));
  }

  errors::Status Unregister() override {
    if (login_items_->Supported()) {
      (void)login_items_->SetEnabled(false);
      return {};
    }
    return RemoveFile(agent_file_);
  }

 private:
  fs::path agent_file_;
  std::string exe_;
  std::shared_ptr<LoginItemService> login_items_;
};

}  // namespace

std::string LaunchAgentText(std::string_view exe) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "  <dict>\n"
      "    <key>Label</key>\n"
      "    <string>{0}</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "      <string>{1}</string>\n"
      "      <string>-autorun</string>\n"
      "    </array>\n"
      "    <key>AssociatedBundleIdentifiers</key>\n"
      "    <string>{0}</string>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>AbandonProcessGroup</key>\n"
      "    <true/>\n"
      "  </dict>\n"
      "</plist>",
      kClientLabel, text::XmlEscape(exe));
}

std::shared_ptr<Service> NewDarwinAutorun(fs::path launch_agents, std::string exe,
                                          std::shared_ptr<LoginItemService> login_items) {
  return std::make_shared<DarwinAutorun>(std::move(launch_agents), std::move(exe),
                                         std::move(login_items));
}

}  // namespace varnix::autorun
