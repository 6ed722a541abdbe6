// varnix and varnix-devhost run as real processes, each with a home folder of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

namespace varnix {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ReadFile;
using testing::RunToEnd;
using testing::TempDir;
using testing::WriteFile;

// A throwaway home folder for one run of a program. An empty XDG_DATA_HOME counts as unset under
// the XDG rules, so the data folder falls back to .local/share below HOME, which is where DataFile
// looks.
struct Home {
  TempDir dir;
  std::vector<std::string> Env() const { return {"HOME=" + dir.path().string(), "XDG_DATA_HOME="}; }
  std::filesystem::path DataFile(const std::string& name) const {
    return dir / (".local/share/Nuvrel Network/" + name);
  }
  // Waits until the file holds `text`.
  bool WaitFor(const std::string& name, const std::string& text) const {
    // Polls every 20 ms and gives up with false after 10 s, so a program that never writes the
    // text fails the test instead of hanging it.
    return testing::Eventually(
        [&] { return ReadFile(DataFile(name)).find(text) != std::string::npos; }, 10s, 20ms);
  }
};

TEST(Varnix, HelpAndUnknownFlags) {
  auto help = RunToEnd(VARNIX_BIN, {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("-autorun\n    \tStart in autorun mode"), std::string::npos) << help.err;
  auto unknown = RunToEnd(VARNIX_BIN, {"-nosuch"});
  // Status 2 sets a usage error apart from the 0 of the help text, though both print to stderr.
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(unknown.err.starts_with("flag provided but not defined: -nosuch\nUsage of "))
      << unknown.err;
}

TEST(Varnix, AcceptedDriverFlagsStartNormallyAndQuitCleanly) {
  testing::XDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb could not start";
  // The three spellings cover one dash, two dashes and an explicit =true value.
  for (const char* flag : {"-installdriver", "--uninstalldriver", "-testnetfilter=true"}) {
    Home home;
    auto env = home.Env();
    env.push_back("DISPLAY=" + display.name());
    testing::Program varnix(VARNIX_BIN, {flag}, env);
    // The signal is sent only once this line is in the log, so it reaches a program that has
    // started and not one still loading.
    ASSERT_TRUE(home.WaitFor("main.log", "level=info msg=\"AppVersion: 810\"")) << flag;
    varnix.Signal(SIGTERM);
    // A process killed by SIGTERM's default action has no exit status of 0, so this shows that the
    // signal was handled as a normal quit.
    EXPECT_EQ(varnix.Wait(20s), 0) << flag << varnix.Stderr();
  }
}

// A copy of the bundle layout around a link to the real varnix, with a stand-in daemon.
struct Bundle {
  // Has to stay the first member: the two paths below are initialised from it, in order of
  // declaration.
  TempDir dir;
  std::filesystem::path varnix = dir / "bin/varnix";
  std::filesystem::path daemon = dir / "lib/nuvrel-network/orvald";
  Bundle() {
    std::filesystem::create_directories(varnix.parent_path());
    std::error_code ec;
    // A hard link gives the program a real path inside the bundle, where a symbolic link could
    // resolve back to the build folder. Hard links cannot cross file systems, so the error is
    // taken in `ec` and a copy made instead.
    std::filesystem::create_hard_link(VARNIX_BIN, varnix, ec);
    if (ec) std::filesystem::copy_file(VARNIX_BIN, varnix);
  }
};

TEST(Varnix, DaemonModeRunsTheBundledDaemonIntoItsLog) {
  struct Case {
    const char* script;  // empty: no daemon in the bundle
    std::vector<std::string> in_log;
  } cases[] = {
      {"#!/bin/sh\necho \"daemon args: $*\"\necho 'daemon complaint' >&2\n",
       {"daemon args: run\n", "daemon complaint\n"}},
      {"#!/bin/sh\necho started\nexit 3\n", {"started\n", "start service error: exit status 3"}},
      {"", {"start service error: fork/exec "}},
  };
  for (const auto& c : cases) {
    Bundle bundle;
    // The third case skips this, so the bundle has no daemon file and the launch itself fails.
    if (*c.script) WriteFile(bundle.daemon, c.script, true);
    Home home;
    auto finished = RunToEnd(bundle.varnix.string(), {"-daemon"}, home.Env());
    // The status is 0 in all three cases, even when the daemon exits with 3 or cannot be started;
    // the failure shows only in the log.
    EXPECT_EQ(finished.status, 0);
    auto log = ReadFile(home.DataFile("main_daemon.log"));
    for (const auto& text : c.in_log)
      EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    // Daemon mode keeps to its own log, so the main one must not even be created.
    EXPECT_FALSE(std::filesystem::exists(home.DataFile("main.log")));
  }
}

TEST(DevHost, ServesTheLocalApiUntilTerminated) {
  Home home;
  testing::Program devhost(VARNIX_DEVHOST_BIN, {"--listen", "127.0.0.1:0"}, home.Env());
  // With port 0 the real port is known only from the URL the program prints as its first line, so
  // this read also waits until it is ready to say where it listens.
  auto url = devhost.ReadLine(20s);
  ASSERT_TRUE(url) << devhost.Stderr();
  // The trailing slash matters, since the paths in the table have no leading one and are appended
  // directly.
  ASSERT_TRUE(url->starts_with("http://127.0.0.1:") && url->ends_with("/")) << *url;
  auto client = http::BuildRestClient();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
    const char* request_body = "";
  } cases[] = {
      {"GET", "api/version", 200, R"({"status":"OK"})"},
      {"PUT", "api/state/app.state.settings", 204, "", R"({"value":"{\"runMode\":\"auto\"}"})"},
      {"GET", "api/state/app.state.settings", 200, R"({"data":"{\"runMode\":\"auto\"}"})"},
      {"POST", "api/clash", 404, R"({"message":"Not Found"})"},
      {"GET", "api/clash/", 405, R"({"message":"Method Not Allowed"})"},
      {"GET", "api/netfilter/", 404, R"({"message":"Not Found"})"},
  };
  // The order of the cases counts: the GET of app.state.settings reads back what the PUT before it
  // stored, with the inner JSON kept as a string.
  for (const auto& c : cases) {
    auto response = client->Do({.method = c.method, .url = *url + c.path, .body = c.request_body});
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->status, c.status) << c.path;
    EXPECT_EQ(response->body, c.body) << c.path;
  }
  devhost.Signal(SIGTERM);
  EXPECT_EQ(devhost.Wait(20s), 0);
  // Read after the process has ended, so its output is complete.
  EXPECT_NE(ReadFile(home.DataFile("devhost.log")).find("AppVersion: 810"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(home.DataFile("state.db")));
}

TEST(DevHost, RefusesAnythingButLoopback) {
  for (const char* address :
       {"0.0.0.0:0", "192.168.1.10:8080", "[::]:0", "localhost:80", "127.0.0.1"}) {
    Home home;
    auto finished = RunToEnd(VARNIX_DEVHOST_BIN, {"--listen", address}, home.Env());
    EXPECT_EQ(finished.status, 2) << address;
    // Standard output is where the URL would appear, so an empty one shows that no address was
    // announced.
    EXPECT_EQ(finished.out, "") << address;
    EXPECT_TRUE(finished.err.starts_with("varnix-devhost: ")) << finished.err;
  }
  Home home;
  // Leaving out --listen is refused with the same status; there is no default address.
  EXPECT_EQ(RunToEnd(VARNIX_DEVHOST_BIN, {}, home.Env()).status, 2);
}

}  // namespace
}  // namespace varnix
