// The macOS login item: the LaunchAgents property list byte for byte, written only when it
// differs, and the login-item service of newer systems in its place when the system has it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <pugixml.hpp>

#include "autorun/autorun.h"
#include "support/macos_tools.h"
#include "support/temp_dir.h"

namespace varnix::autorun {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Stands in for the system's login-item service and records what it was asked.
class FakeLoginItems final : public LoginItemService {
 public:
  FakeLoginItems(bool supported, bool agrees) : supported_(supported), agrees_(agrees) {}
  bool Supported() override { return supported_; }
  bool SetEnabled(bool enabled) override {
    asked.push_back(enabled);
    return agrees_;
  }
  std::vector<bool> asked;

 private:
  bool supported_;
  bool agrees_;
};

struct Agents {
  TempDir home;
  fs::path folder = home / "Library" / "LaunchAgents";
  fs::path file = folder / "com.nuvrelnetwork.client.plist";
};

// Sets the file's modification time far into the past, so that any write shows.
void MakeOld(const fs::path& file) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
}

TEST(LaunchAgent, ExactText) {
  EXPECT_EQ(LaunchAgentText("/Applications/Nuvrel Network.app/Contents/MacOS/varnix"),
            R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
  <dict>
    <key>Label</key>
    <string>com.nuvrelnetwork.client</string>
    <key>ProgramArguments</key>
    <array>
      <string>/Applications/Nuvrel Network.app/Contents/MacOS/varnix</string>
      <string>-autorun</string>
    </array>
    <key>AssociatedBundleIdentifiers</key>
    <string>com.nuvrelnetwork.client</string>
    <key>RunAtLoad</key>
    <true/>
    <key>AbandonProcessGroup</key>
    <true/>
  </dict>
</plist>)");
}

TEST(LaunchAgent, AnyPathGivesWellFormedXml) {
  for (std::string exe : {"/Users/a&b/<x>/\"q\" 'it's'/varnix", "/tmp/&amp;/varnix"}) {
    pugi::xml_document doc;
    auto text = LaunchAgentText(exe);
    ASSERT_TRUE(doc.load_string(text.c_str())) << text;
    auto args = doc.child("plist").child("dict").child("array");
    EXPECT_EQ(args.first_child().text().as_string(), exe);
    EXPECT_EQ(std::string(args.last_child().text().as_string()), "-autorun");
  }
  EXPECT_NE(LaunchAgentText("/a&b<c").find("<string>/a&amp;b&lt;c</string>"), std::string::npos);
  // Characters XML cannot hold (controls, bytes that are not UTF-8) become U+FFFD; line ends stay.
  auto odd = LaunchAgentText("/Users/\x01\xff\xed\xa0\x80\u00e9\u4e2d/a\nb/varnix");
  EXPECT_NE(
      odd.find("<string>/Users/\ufffd\ufffd\ufffd\ufffd\ufffd\u00e9\u4e2d/a&#xA;b/varnix</string>"),
      std::string::npos)
      << odd;
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(odd.c_str()));
}

TEST(DarwinAutorun, OlderSystemsGetTheAgentFileWrittenOnlyWhenItDiffers) {
  testing::MacTools tools;
  Agents agents;
  auto login_items = std::make_shared<FakeLoginItems>(false, false);
  auto service = NewDarwinAutorun(agents.folder, "/Apps/N.app/varnix", login_items);

  ASSERT_TRUE(service->Register());
  EXPECT_EQ(ReadFile(agents.file), LaunchAgentText("/Apps/N.app/varnix"));
  MakeOld(agents.file);
  auto written = fs::last_write_time(agents.file);
  ASSERT_TRUE(service->Register());
  EXPECT_EQ(fs::last_write_time(agents.file), written);  // equal content: not written again

  // Another executable's longer file ends up holding exactly the new text.
  WriteFile(agents.file, LaunchAgentText("/Volumes/Some Much Longer Path/Old Copy.app/varnix"));
  ASSERT_TRUE(service->Register());
  EXPECT_EQ(ReadFile(agents.file), LaunchAgentText("/Apps/N.app/varnix"));

  ASSERT_TRUE(service->Unregister());
  EXPECT_FALSE(fs::exists(agents.file));
  ASSERT_TRUE(service->Unregister());  // nothing left to remove is no error
  EXPECT_TRUE(login_items->asked.empty());
  EXPECT_TRUE(tools.Calls().empty());  // launchd picks the agent up at the next login
}

TEST(DarwinAutorun, NewerSystemsUseTheLoginItemServiceEvenWhenItRefuses) {
  Agents agents;
  WriteFile(agents.file, "an agent from an older version");
  auto login_items = std::make_shared<FakeLoginItems>(true, false);
  auto service = NewDarwinAutorun(agents.folder, "/Apps/N.app/varnix", login_items);
  ASSERT_TRUE(service->Register());
  EXPECT_FALSE(fs::exists(agents.file));
  WriteFile(agents.file, "left alone");
  ASSERT_TRUE(service->Unregister());
  EXPECT_EQ(ReadFile(agents.file), "left alone");
  EXPECT_EQ(login_items->asked, (std::vector<bool>{true, false}));
}

TEST(DarwinAutorun, AFolderThatCannotBeMadeFailsTheOpenWithAStack) {
  Agents agents;
  WriteFile(agents.home / "Library", "a file where the folder belongs");
  auto registered =
      NewDarwinAutorun(agents.folder, "/x", std::make_shared<FakeLoginItems>(false, false))
          ->Register();
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().Text(), "open " + agents.file.string() + ": not a directory");
  EXPECT_NE(registered.error().StackTrace(), nullptr);
}

}  // namespace
}  // namespace varnix::autorun
