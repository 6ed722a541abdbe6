// The GTK shell's save dialog on a private X display, answered as a user would with the keyboard.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.h"
#include "support/x_display.h"
#include "window/shell.h"

namespace varnix::window {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::XDisplay;
using namespace std::chrono_literals;

// Focuses the dialog called `title` and sends it `keys` until it has closed. Without a window
// manager, a focus or a key sent before the dialog is ready for it is lost, which happens on a
// busy machine; the keys used here mean the same when sent again.
void AnswerUntilClosed(XDisplay& display, const std::string& title,
                       const std::vector<std::vector<std::string>>& keys) {
  auto find = [&] {
    auto id = display.Xdotool({"search", "--onlyvisible", "--name", title});
    return id.substr(0, id.find('\n'));
  };
  bool seen = false;
  for (int tick = 0; tick < 600; ++tick) {  // at most about a minute
    auto id = find();
    if (id.empty()) {
      if (seen) return;
      std::this_thread::sleep_for(100ms);
      continue;
    }
    seen = true;
    display.Xdotool({"windowfocus", id});
    std::this_thread::sleep_for(300ms);
    for (const auto& command : keys) display.Xdotool(command);
    for (int wait = 0; wait < 20 && !find().empty(); ++wait) std::this_thread::sleep_for(100ms);
  }
}

TEST(SaveDialog, TheUserSavesOrCancels) {
  XDisplay display;
  if (display.name().empty()) GTEST_SKIP() << "Xvfb could not start";
  ScopedEnv x("DISPLAY", display.name());
  ScopedEnv no_bridge("NO_AT_BRIDGE", "1");
  ScopedEnv settings_in_memory("GSETTINGS_BACKEND", "memory");
  TempDir dir;
  // The user's Downloads folder, as the desktop names it.
  ScopedEnv home("HOME", dir.path().string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  testing::WriteFile(dir / "config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  std::filesystem::create_directories(dir / "Fetched");
  auto shell = NewPlatformShell({.name = "dialog test",
                                 .data_dir = (dir / "web").string(),
                                 .width = 400,
                                 .height = 300,
                                 .handle_request = [](api::Request) { return api::Response{}; },
                                 .on_message = [](const PageMessage&) {},
                                 .on_focus = [](bool) {},
                                 .on_reopen = [] {},
                                 .should_close = [] { return true; },
                                 .on_panic = [](const errors::Error&) {},
                                 .on_fatal = [](const errors::Error&) {}});
  ASSERT_TRUE(shell) << shell.error().Text();
  auto target = (dir / "chosen report.zip").string();

  struct Case {
    std::vector<std::vector<std::string>> keys;  // xdotool commands after the dialog opened
    std::string expected;
  } cases[] = {
      // The proposed name, taken as it is, is saved in the Downloads folder.
      {{{"key", "Return"}}, (dir / "Fetched/a.zip").string()},
      {{{"key", "ctrl+a"}, {"type", target}, {"key", "Return"}}, target},
      {{{"key", "Escape"}}, ""},
  };
  std::vector<std::string> chosen;
  std::thread user([&] {
    for (const auto& c : cases) {
      std::thread typist([&] { AnswerUntilClosed(display, "Save report", c.keys); });
      chosen.push_back((*shell)->SaveFileDialog({.title = "Save report", .file_name = "a.zip"}));
      typist.join();
    }
    (*shell)->Quit();
  });
  ASSERT_TRUE((*shell)->Run());
  user.join();
  ASSERT_EQ(chosen.size(), std::size(cases));
  for (size_t i = 0; i < chosen.size(); ++i) EXPECT_EQ(chosen[i], cases[i].expected) << i;
}

}  // namespace
}  // namespace varnix::window
