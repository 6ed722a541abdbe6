// The Linux login item: an XDG autostart entry, written only when it differs, that the desktop's
// own launcher (GLib's, which session managers use) starts with "-autorun".
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "autorun/autorun.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace varnix::autorun {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Written out here and not taken from the code under test, so a changed file name fails these
// tests. A new name would leave the old entry behind on machines that have one.
constexpr const char* kEntryName = "com.nuvrelnetwork.client.desktop";

// The quotes enclose the path alone: a folder with a space stays one word, and "-autorun" stays an
// argument of its own.
TEST(AutostartEntry, ExactText) {
  EXPECT_EQ(AutostartEntryText("/usr/bin/varnix"),
            "[Desktop Entry]\nType=Application\nName=Nuvrel Network\n"
            "Exec=\"/usr/bin/varnix\" -autorun\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
}

TEST(LinuxAutorun, TheEntryIsWrittenOnlyWhenItDiffersAndRemoved) {
  TempDir config;
  auto file = config / "autostart" / kEntryName;
  auto service = NewLinuxAutorun(config / "autostart", "/opt/nuvrel/bin/varnix");
  ASSERT_TRUE(service->Register());
  EXPECT_EQ(ReadFile(file), AutostartEntryText("/opt/nuvrel/bin/varnix"));

  // Dated a year back, so that a second write would move the time to the present. Equal times
  // below mean the file was not touched.
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
  auto written = fs::last_write_time(file);
  ASSERT_TRUE(service->Register());
  EXPECT_EQ(fs::last_write_time(file), written);

  // The stale entry is longer than the new one on purpose: writing over it without cutting it
  // short would leave its tail behind.
  WriteFile(file, AutostartEntryText("/a/much/longer/path/of/an/older/copy/of/the/program"));
  ASSERT_TRUE(service->Register());
  EXPECT_EQ(ReadFile(file), AutostartEntryText("/opt/nuvrel/bin/varnix"));

  ASSERT_TRUE(service->Unregister());
  EXPECT_FALSE(fs::exists(file));
  // The entry is already gone, and removing it again still counts as success.
  EXPECT_TRUE(service->Unregister());
}

TEST(LinuxAutorun, TheFolderFollowsXdgConfigHome) {
  TempDir home;
  testing::ScopedEnv home_env("HOME", home.path().string());
  // An empty or relative XDG_CONFIG_HOME counts as unset, as the XDG rules ask, and the folder
  // falls back to ".config" under HOME. Only the absolute path in the last case is followed.
  const std::pair<std::string, fs::path> cases[] = {
      {"", home / ".config" / "autostart"},
      {"relative/xdg", home / ".config" / "autostart"},
      {(home / "xdg").string(), home / "xdg" / "autostart"}};
  for (const auto& [xdg, folder] : cases) {
    testing::ScopedEnv xdg_env("XDG_CONFIG_HOME", xdg);
    ASSERT_TRUE(NewServiceFor(Platform::kLinux)->Register()) << xdg;
    EXPECT_TRUE(fs::exists(folder / kEntryName)) << xdg;
    // The first two cases share one folder, so without this the second would pass on the entry the
    // first one left.
    fs::remove_all(folder);
  }
}

TEST(LinuxAutorun, TheDesktopLauncherStartsTheProgramWithAutorun) {
  TempDir dir;
  // A program in a folder whose name a careless quoting would split or expand. (No "%": the entry
  // doubles it as the format asks, but GLib looks for the program before undoing that.)
  auto program = dir / "it's \"my\" $HOME `id` \\ dir" / "varnix";
  auto recorded = dir / "args";
  // The script writes its own path and each argument on a line of its own, into a ".tmp" file that
  // it then renames. The final name thus appears with its content complete, and the wait below
  // cannot catch a half-written file.
  WriteFile(program,
            "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                recorded.string() + ".tmp\"\nmv \"" + recorded.string() + ".tmp\" \"" +
                recorded.string() + "\"\n",
            true);
  ASSERT_TRUE(NewLinuxAutorun(dir / "autostart", program.string())->Register());

  auto entry = (dir / "autostart" / kEntryName).string();
  // GLib gives null when it cannot load the entry or find its program, so the script has to exist
  // before this call.
  GDesktopAppInfo* app = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(app, nullptr) << ReadFile(entry);
  GError* error = nullptr;
  bool launched = g_app_info_launch(G_APP_INFO(app), nullptr, nullptr, &error);
  // Released before the assertion, which would leave the test early on a failed launch.
  g_object_unref(app);
  ASSERT_TRUE(launched) << (error ? error->message : "");
  // The launch returns once the process is started, not when the script is done, hence the wait.
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(recorded); }));
  // Exactly two lines: the path came through the quoting unchanged, and "-autorun" arrived as the
  // single argument.
  EXPECT_EQ(ReadFile(recorded), program.string() + "\n-autorun\n");
}

}  // namespace
}  // namespace varnix::autorun
