/*
 * Tests where the program looks for its folders and how it copies a file. The functions ending in
 * For take the platform, home or executable path as arguments, so both platforms can be checked on
 * one machine. GetDataPath reads the real environment and creates folders, so its tests point HOME
 * at a temporary directory.
 */
#include "os/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"

namespace varnix::os {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// On macOS both folders are the Resources folder beside MacOS in the bundle. On Linux they are
// found from the parent of bin, so /usr/bin/varnix leads to /usr/lib and /usr/share, and a build
// tree works the same way.
TEST(Paths, BundleFoldersFromTheExecutable) {
  struct Case {
    Platform platform;
    const char* exe;
    const char* sidecars;
    const char* assets;
  } cases[] = {
      {Platform::kDarwin, "/Applications/Nuvrel Network.app/Contents/MacOS/varnix",
       "/Applications/Nuvrel Network.app/Contents/Resources",
       "/Applications/Nuvrel Network.app/Contents/Resources"},
      {Platform::kLinux, "/usr/bin/varnix", "/usr/lib/nuvrel-network", "/usr/share/nuvrel-network"},
      {Platform::kLinux, "/work/build/bundle/bin/varnix", "/work/build/bundle/lib/nuvrel-network",
       "/work/build/bundle/share/nuvrel-network"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SidecarDirFor(c.exe, c.platform), c.sidecars) << c.exe;
    EXPECT_EQ(AssetsDirFor(c.exe, c.platform), c.assets) << c.exe;
  }
}

TEST(Paths, DataDirectoryPerPlatform) {
  EXPECT_EQ(DataDirFor("/Users/ann", "", Platform::kDarwin),
            "/Users/ann/Library/Application Support/Nuvrel Network");
  EXPECT_EQ(DataDirFor("/home/ann", "", Platform::kLinux), "/home/ann/.local/share/Nuvrel Network");
  // An absolute data directory from the environment replaces the default under the home folder. A
  // relative one, like an empty one, is ignored.
  EXPECT_EQ(DataDirFor("/home/ann", "/data", Platform::kLinux), "/data/Nuvrel Network");
  EXPECT_EQ(DataDirFor("/home/ann", "relative", Platform::kLinux),
            "/home/ann/.local/share/Nuvrel Network");
}

TEST(Paths, GetDataPathCreatesMissingParents) {
  TempDir home;
  testing::ScopedEnv env_home("HOME", home.path().string());
  // An empty value counts as unset, so the path comes from HOME and the user's own setting can't
  // leak into the test.
  testing::ScopedEnv env_xdg("XDG_DATA_HOME", "");
  auto dir = GetDataPath();
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(*dir, (home.path() / ".local/share/Nuvrel Network").string());
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  // The daemon logs into the same folder, so a change to the data path moves its logs too.
  EXPECT_EQ(DaemonLogDir(), *dir);
}

TEST(Paths, GetDataPathReportsWhyItCannotCreate) {
  TempDir home;
  // A plain file takes the name of a folder that has to be created, so making the path fails even
  // for a user with full rights.
  WriteFile(home / ".local", "a file where a folder should be");
  testing::ScopedEnv env_home("HOME", home.path().string());
  testing::ScopedEnv env_xdg("XDG_DATA_HOME", "");
  auto dir = GetDataPath();
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().Text().find("mkdir"), std::string::npos) << dir.error().Text();
}

TEST(CopyFile, ReplacesTheDestinationWithANewFile) {
  TempDir dir;
  WriteFile(dir / "src", "new");
  WriteFile(dir / "dst", "old and much longer");
  struct stat before {};
  ::stat((dir / "dst").c_str(), &before);
  // Keep the old file open: a new identity means the old inode is untouched.
  std::ifstream old_handle(dir / "dst");
  ASSERT_TRUE(CopyFile((dir / "src").string(), (dir / "dst").string()));
  struct stat after {};
  ::stat((dir / "dst").c_str(), &after);
  // While the old file is open its inode number can't be given to another file, so a different
  // number proves that the destination was replaced.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(ReadFile(dir / "dst"), "new");
  std::string old_text;
  std::getline(old_handle, old_text);
  // The open handle still reads the old text to the end, which writing over the file in place
  // would have destroyed.
  EXPECT_EQ(old_text, "old and much longer");
}

// The destination is created although the source can't be opened, so its existence doesn't show
// that a copy succeeded; the returned status does.
TEST(CopyFile, MissingSourceLeavesAnEmptyDestination) {
  TempDir dir;
  auto status = CopyFile((dir / "missing").string(), (dir / "dst").string());
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().Text().find("no such file or directory"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "dst"));
  EXPECT_EQ(ReadFile(dir / "dst"), "");
}

}  // namespace
}  // namespace varnix::os
