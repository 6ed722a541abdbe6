#include "daemon/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace varnix::service {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A system root with stand-in service managers that note their arguments.
struct System {
  TempDir root, bin;
  testing::ScopedEnv path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
  std::string executable = (bin / "bundle/orvald").string();
  explicit System(const char* launchctl_exit = "0") {
    for (const char* tool : {"launchctl", "systemctl"}) {
      WriteFile(bin / tool,
                std::string("#!/bin/sh\necho \"") + tool + " $*\" >> \"" +
                    (bin / "calls").string() + "\"\nexit " + launchctl_exit + "\n",
                true);
    }
    WriteFile(executable, "daemon program", true);
    WriteFile(bin / "bundle/trusted-executables", "digest  varnix\n");
  }
  std::string Root() const { return root.path().string() + "/"; }
  std::string Calls() const { return ReadFile(bin / "calls"); }
};

TEST(Installer, DarwinJobFileText) {
  Installer installer(Platform::kDarwin, "/");
  EXPECT_EQ(installer.JobFile(), "/Library/LaunchDaemons/com.nuvrelnetwork.daemon.plist");
  EXPECT_EQ(installer.InstalledExecutable(),
            "/Library/PrivilegedHelperTools/com.nuvrelnetwork.daemon");
  EXPECT_EQ(installer.JobText(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "<key>KeepAlive</key>\n<true/>\n"
            "<key>Label</key>\n<string>com.nuvrelnetwork.daemon</string>\n"
            "<key>ProcessType</key>\n<string>Standard</string>\n"
            "<key>Program</key>\n<string>/Library/PrivilegedHelperTools/com.nuvrelnetwork.daemon</"
            "string>\n"
            "<key>ProgramArguments</key>\n<array/>\n"
            "<key>AssociatedBundleIdentifiers</key>\n<string>com.nuvrelnetwork.client</string>\n"
            "<key>RunAtLoad</key>\n<true/>\n"
            "<key>StandardErrorPath</key>\n<string>/tmp/com.nuvrelnetwork.daemon.stderr</string>\n"
            "<key>StandardOutPath</key>\n<string>/tmp/com.nuvrelnetwork.daemon.stdout</string>\n"
            "</dict>\n"
            "</plist>");
}

TEST(Installer, DarwinInstallTwiceReplacesTheOldOne) {
  System system;
  Installer installer(Platform::kDarwin, system.Root());
  ASSERT_TRUE(installer.Install(system.executable));
  WriteFile(system.root / "tmp/NuvrelNetworkService.sock", "socket of the old daemon");
  ASSERT_TRUE(installer.Install(system.executable));
  EXPECT_FALSE(std::filesystem::exists(system.root / "tmp/NuvrelNetworkService.sock"));
  EXPECT_EQ(ReadFile(installer.InstalledExecutable()), "daemon program");
  EXPECT_EQ(ReadFile(system.root / "Library/PrivilegedHelperTools/trusted-executables"),
            "digest  varnix\n");
  struct stat st {};
  ::stat(installer.JobFile().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto load = "launchctl load " + installer.JobFile() + "\n";
  EXPECT_EQ(system.Calls(), "launchctl remove com.nuvrelnetwork.daemon\n" + load +
                                "launchctl remove com.nuvrelnetwork.daemon\n" + load);
}

TEST(Installer, AFailedLoadFailsTheInstall) {
  System system("1");
  Installer installer(Platform::kDarwin, system.Root());
  auto installed = installer.Install(system.executable);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().Text(), "exit status 1");
}

TEST(Installer, RemoveTwiceIsFine) {
  System system;
  Installer installer(Platform::kDarwin, system.Root());
  ASSERT_TRUE(installer.Install(system.executable));
  installer.Uninstall();
  installer.Uninstall();
  EXPECT_FALSE(std::filesystem::exists(installer.JobFile()));
  EXPECT_FALSE(std::filesystem::exists(installer.InstalledExecutable()));
}

TEST(Installer, LinuxUnitUnderSystemd) {
  System system;
  std::filesystem::create_directories(system.root / "run/systemd/system");
  Installer installer(Platform::kLinux, system.Root());
  ASSERT_TRUE(installer.Install(system.executable));
  EXPECT_NE(ReadFile(installer.JobFile())
                .find("ExecStart=/usr/local/lib/nuvrel-network/com.nuvrelnetwork.daemon\n"),
            std::string::npos);
  EXPECT_EQ(system.Calls(),
            "systemctl disable --now com.nuvrelnetwork.daemon.service\nsystemctl daemon-reload\n"
            "systemctl daemon-reload\nsystemctl enable --now com.nuvrelnetwork.daemon.service\n");
}

}  // namespace
}  // namespace varnix::service
