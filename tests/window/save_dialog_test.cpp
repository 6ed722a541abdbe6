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

// Disabled: it passes alone but, with other window tests running at the same time, the dialog
// never receives the typed keys and the test hangs until its time limit. Run it by hand with
// --gtest_also_run_disabled_tests until the key delivery is made reliable.
TEST(SaveDialog, DISABLED_TheUserSavesOrCancels) {
  XDisplay display;
  if (display.name().empty()) GTEST_SKIP() << "Xvfb could not start";
  ScopedEnv x("DISPLAY", display.name());
  ScopedEnv no_bridge("NO_AT_BRIDGE", "1");
  ScopedEnv settings_in_memory("GSETTINGS_BACKEND", "memory");
  TempDir dir;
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
      {{{"key", "ctrl+a"}, {"type", target}, {"key", "Return"}}, target},
      {{{"key", "Escape"}}, ""},
  };
  std::vector<std::string> chosen;
  std::thread user([&] {
    for (const auto& c : cases) {
      std::thread typist([&] {
        // Without a window manager, xdotool's own waiting (--sync) can wait for ever: poll.
        std::string id;
        for (int i = 0; i < 300 && id.empty(); ++i) {
          id = display.Xdotool({"search", "--name", "Save report"});
          id = id.substr(0, id.find('\n'));
          if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        display.Xdotool({"windowfocus", id});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (const auto& command : c.keys) display.Xdotool(command);
      });
      chosen.push_back((*shell)->SaveFileDialog({.title = "Save report", .file_name = "a.zip"}));
      typist.join();
    }
    (*shell)->Quit();
  });
  ASSERT_TRUE((*shell)->Run());
  user.join();
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0], cases[0].expected);
  EXPECT_EQ(chosen[1], cases[1].expected);
}

}  // namespace
}  // namespace varnix::window
