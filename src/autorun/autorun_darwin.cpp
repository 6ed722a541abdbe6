// The macOS login item: the platform's login-item service where the system has it (macOS 13 and
// later), else a per-user launchd agent that starts the executable with "-autorun". The agent is
// not loaded at once; launchd picks it up at the next login.
#include <fmt/format.h>

#include "autorun/autorun.h"

namespace varnix::autorun {
namespace fs = std::filesystem;
namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
size_t Utf8Length(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  size_t length = byte(0) >= 0xF0 ? 4 : byte(0) >= 0xE0 ? 3 : byte(0) >= 0xC2 ? 2 : 0;
  if (length == 0 || byte(0) > 0xF4 || text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and code points beyond U+10FFFF.
  if ((byte(0) == 0xE0 && byte(1) < 0xA0) || (byte(0) == 0xED && byte(1) >= 0xA0) ||
      (byte(0) == 0xF0 && byte(1) < 0x90) || (byte(0) == 0xF4 && byte(1) >= 0x90)) {
    return 0;
  }
  return length;
}

// Text as XML character data that is always well-formed: the five special characters and line
// ends as references, characters XML cannot hold (other controls, bytes that are not UTF-8) as
// U+FFFD.
std::string XmlEscape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t length = Utf8Length(text.substr(i));
      out += length ? text.substr(i, length) : "\uFFFD";
      i += length ? length : 1;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        out += c < 0x20 ? "\uFFFD" : std::string(1, static_cast<char>(c));
    }
    ++i;
  }
  return out;
}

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
      kClientLabel, XmlEscape(exe));
}

std::shared_ptr<Service> NewDarwinAutorun(fs::path launch_agents, std::string exe,
                                          std::shared_ptr<LoginItemService> login_items) {
  return std::make_shared<DarwinAutorun>(std::move(launch_agents), std::move(exe),
                                         std::move(login_items));
}

}  // namespace varnix::autorun
