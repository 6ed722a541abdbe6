#include "daemon/installer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "support/temp_dir.h"

namespace varnix::daemon {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A system root with stand-in service managers that note their arguments.
struct System {
  // bin comes before path and executable because both are built from it.
  TempDir root, bin;
  testing::ScopedEnv path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
  std::string executable = (bin / "bundle/orvald").string();
  // Despite its name, the exit status applies to both tools. They note the call before they end,
  // so failed calls are listed too.
  explicit System(const char* launchctl_exit = "0") {
    for (const char* tool : {"launchctl", "systemctl"}) {
      WriteFile(bin / tool,
                std::string("#!/bin/sh\necho \"") + tool + " $*\" >> \"" +
                    (bin / "calls").string() + "\"\nexit " + launchctl_exit + "\n",
                true);
    }
    WriteFile(executable, "daemon program", true);
    // The trust list and the core lie beside the daemon because a Linux install takes them from
    // the folder of the executable it is given.
    WriteFile(bin / "bundle/trusted-executables", "digest  varnix\n");
    WriteFile(bin / "bundle/clash", "core program", true);
  }
  // The closing slash makes this the same shape as the real root "/", to which paths such as
  // "Library/LaunchDaemons" are added.
  std::string Root() const { return root.path().string() + "/"; }
  std::string Calls() const { return ReadFile(bin / "calls"); }
};

TEST(Installer, DarwinJobFileText) {
  Installer installer(Platform::kDarwin, "/");
  EXPECT_EQ(installer.JobFile(), "/Library/LaunchDaemons/com.nuvrelnetwork.daemon.plist");
  EXPECT_EQ(installer.InstalledExecutable(),
            "/Library/PrivilegedHelperTools/com.nuvrelnetwork.daemon");
  // The text is compared whole, so the order of the keys and the missing line break at the end
  // count too. Nothing is written here, which is why the real root can be used.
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
  // Stands for what a daemon that did not clean up leaves behind; the second install has to remove
  // it.
  WriteFile(system.root / "tmp/NuvrelNetworkService.sock", "socket of the old daemon");
  ASSERT_TRUE(installer.Install(system.executable));
  EXPECT_FALSE(std::filesystem::exists(system.root / "tmp/NuvrelNetworkService.sock"));
  EXPECT_EQ(ReadFile(installer.InstalledExecutable()), "daemon program");
  // The job runs the installed daemon alone: the core it starts is checked by its signature.
  EXPECT_FALSE(std::filesystem::exists(system.root / "Library/PrivilegedHelperTools/clash"));
  struct stat st {};
  ::stat(installer.JobFile().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto load = "launchctl load " + installer.JobFile() + "\n";
  // The old job is removed by its label before each load, on the first install as well, where
  // there is none yet.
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
  // Nothing is left to remove the second time, and that must not throw.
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
  // The first two calls clear away an earlier installation, even where there was none. The second
  // reload makes systemd read the new unit file before it is enabled and started.
  EXPECT_EQ(system.Calls(),
            "systemctl disable --now com.nuvrelnetwork.daemon.service\nsystemctl daemon-reload\n"
            "systemctl daemon-reload\nsystemctl enable --now com.nuvrelnetwork.daemon.service\n");
}

TEST(Installer, LinuxFilesAreTheSuperusersWhateverTheMask) {
  System system;
  std::filesystem::create_directories(system.root / "run/systemd/system");
  Installer installer(Platform::kLinux, system.Root());
  // With a mask of 0 nothing is taken from the modes a program asks for, so a file made with the
  // common default 0666 would stay writable by everyone. The expected modes must therefore be set
  // outright.
  auto old_mask = ::umask(0);
  // The result is kept and checked later, since a failed ASSERT here would leave the test with the
  // mask still 0 for the tests after it.
  auto installed = installer.Install(system.executable);
  ::umask(old_mask);
  ASSERT_TRUE(installed) << installed.error().Text();
  auto dir = std::filesystem::path(installer.InstalledExecutable()).parent_path();
  auto polkit = system.root / "usr/share/polkit-1/actions/com.nuvrelnetwork.daemon.control.policy";
  struct Expected {
    std::filesystem::path path;
    mode_t mode;
  } files[] = {{installer.InstalledExecutable(), 0755},
               {dir / "clash", 0755},
               {dir / "trusted-executables", 0644},
               {installer.JobFile(), 0644},
               {polkit, 0644},
               {dir, 0755}};
  for (const auto& file : files) {
    struct stat st {};
    ASSERT_EQ(::stat(file.path.c_str(), &st), 0) << file.path;
    // 07777 also covers the set-id and sticky bits, so a stray one fails the comparison.
    EXPECT_EQ(st.st_mode & 07777, file.mode) << file.path;
    EXPECT_EQ(st.st_uid, ::geteuid()) << file.path;
  }
  EXPECT_NE(ReadFile(polkit).find("<allow_active>yes</allow_active>"), std::string::npos);
  // systemd makes this folder below /run when the service starts and removes it when it stops.
  EXPECT_NE(ReadFile(installer.JobFile()).find("RuntimeDirectory=nuvrel-network\n"),
            std::string::npos);
  installer.Uninstall();
  // The installation's own folder goes with its files; the shared ones stay.
  for (const auto& file : files) EXPECT_FALSE(std::filesystem::exists(file.path)) << file.path;
  EXPECT_TRUE(std::filesystem::is_directory(system.root / "usr/share/polkit-1/actions"));
}

TEST(Installer, LinuxWithoutSystemdRemoveStopsTheDaemonItStarted) {
  System system;
  // The usual text is no program; this one stays alive long enough for Uninstall to have something
  // to stop.
  WriteFile(system.executable, "#!/bin/sh\nsleep 60\n", true);
  Installer installer(Platform::kLinux, system.Root());
  ASSERT_TRUE(installer.Install(system.executable));
  auto pid_file = system.root / "run/nuvrel-network/orvald.pid";
  pid_t pid = std::stoi(ReadFile(pid_file));
  // Signal 0 sends nothing and only tells whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  // A stopped child stays a zombie, which kill(pid, 0) still finds, until its parent waits for it.
  // The thread does that while Uninstall runs, and the join makes sure it is done before the check
  // below.
  std::thread reaper([pid] { ::waitpid(pid, nullptr, 0); });  // the test is its parent
  installer.Uninstall();
  reaper.join();
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(pid_file));
  EXPECT_FALSE(std::filesystem::exists(pid_file.parent_path()));
}

}  // namespace
}  // namespace varnix::daemon
