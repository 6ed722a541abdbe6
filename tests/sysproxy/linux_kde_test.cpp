// The Linux system proxy on KDE Plasma against KDE's real config tools (kwriteconfig5 and
// kreadconfig5) in a home and session bus of the test's own, with the bus watched for KIO's
// reparse signal.
#include <gtest/gtest.h>

#include <map>

#include "run/run.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/session_bus.h"
#include "sysproxy/sysproxy.h"
#include "text/text.h"

namespace varnix::sysproxy {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAbsent = "(absent)";
const std::vector<std::string> kProxyKeys = {"ProxyType",        "httpProxy",  "httpsProxy",
                                             "ftpProxy",         "socksProxy", "NoProxyFor",
                                             "ReversedException"};

// A key of the proxy settings as KDE programs read it (or as `file` holds it), or kAbsent.
std::string Key(const std::string& key, const std::string& file = "kioslaverc") {
  auto out = run::ExecOutput(
      {.path = "kreadconfig5",
       .args = {"--file", file, "--group", "Proxy Settings", "--key", key, "--default", kAbsent}});
  EXPECT_TRUE(out.status) << out.text;
  return out.text.substr(0, out.text.find('\n'));
}

void SetKey(const std::string& key, const std::string& value) {
  auto out = run::ExecOutput(
      {.path = "kwriteconfig5",
       .args = {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, "--", value}});
  ASSERT_TRUE(out.status) << out.text;
}

// Every key switching on writes, against `expected` (a key it lacks: absent).
void ExpectProxyKeys(const std::map<std::string, std::string>& expected) {
  for (const auto& key : kProxyKeys) {
    auto wanted = expected.contains(key) ? expected.at(key) : kAbsent;
    EXPECT_EQ(Key(key), wanted) << key;
  }
}

std::string ExpectedNoProxyFor() {
  std::string list;
  for (auto entry : BypassList()) {
    if (entry.starts_with("*.")) entry.erase(0, 1);  // KIO matches the ends of host names
    list += (list.empty() ? "" : ",") + entry;
  }
  return list;
}

std::map<std::string, std::string> OursFor(const std::string& host, const std::string& port) {
  return {{"ProxyType", "1"},
          {"httpProxy", "http://" + host + " " + port},
          {"httpsProxy", "http://" + host + " " + port},
          {"ftpProxy", ""},
          {"socksProxy", "socks://" + host + " " + port},
          {"NoProxyFor", ExpectedNoProxyFor()},
          {"ReversedException", "false"}};
}

// KIO's reparse signal on the session bus, as a listener sees it.
class ReparseListener {
 public:
  ReparseListener()
      : monitor_("/usr/bin/dbus-monitor",
                 {"--session", "type='signal',interface='org.kde.KIO.Scheduler'"}) {
    // The bus's greeting ends with NameLost once the monitor watches.
    EXPECT_TRUE(LineWith("member=NameLost")) << monitor_.Stderr();
  }

  // Waits for the next reparse signal; true when it came with the empty text.
  bool Heard() {
    if (!LineWith("path=/KIO/Scheduler; interface=org.kde.KIO.Scheduler; "
                  "member=reparseSlaveConfiguration")) {
      return false;
    }
    auto argument = monitor_.ReadLine(10s);
    return argument && text::TrimSpace(*argument) == "string \"\"";
  }

 private:
  bool LineWith(std::string_view part) {
    while (auto line = monitor_.ReadLine(10s)) {
      if (line->find(part) != std::string::npos) return true;
    }
    return false;
  }

  testing::Child monitor_;
};

// A Plasma session of the test's own: its home, data and system-wide config folders.
class KdeSystemProxy : public ::testing::Test {
 protected:
  testing::PrivateSessionBus session_;
  testing::ScopedEnv desktop_{"XDG_CURRENT_DESKTOP", "KDE"};
  testing::ScopedEnv data_{"XDG_DATA_HOME", (session_.home() / "data").string()};
  testing::ScopedEnv system_config_{"XDG_CONFIG_DIRS", (session_.home() / "xdg").string()};
};

TEST_F(KdeSystemProxy, OnPointsKioAtTheCoreAndOffPutsTheUsersSettingsBack) {
  // The user's own manual proxy, set as KDE's panel sets it; the other keys absent.
  SetKey("ProxyType", "1");
  SetKey("httpProxy", "http://proxy.corp.example 3128");
  SetKey("NoProxyFor", "intranet.example");
  SetKey("AuthMode", "1");  // a key the switch leaves alone
  std::map<std::string, std::string> users = {{"ProxyType", "1"},
                                              {"httpProxy", "http://proxy.corp.example 3128"},
                                              {"NoProxyFor", "intranet.example"}};
  ReparseListener listener;
  auto proxy = NewLinuxSystemProxy();

  auto on = proxy->TurnOn("127.0.0.1:7890");
  ASSERT_TRUE(on) << on.error().Text();
  ExpectProxyKeys(OursFor("127.0.0.1", "7890"));
  EXPECT_TRUE(listener.Heard());
  auto status = proxy->Status();
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_TRUE(status->State);

  // Switched on again: the settings saved stay the user's, not the first switch's.
  ASSERT_TRUE(proxy->TurnOn("[::1]:1080"));
  ExpectProxyKeys(OursFor("[::1]", "1080"));
  EXPECT_TRUE(listener.Heard());

  auto off = proxy->TurnOff();
  ASSERT_TRUE(off) << off.error().Text();
  ExpectProxyKeys(users);
  EXPECT_EQ(Key("AuthMode"), "1");
  EXPECT_TRUE(listener.Heard());
  EXPECT_TRUE(proxy->Status()->State);  // the user's own proxy is on again
}

// The crash monitor switches off from a process of its own, with nothing but what is on disk.
TEST_F(KdeSystemProxy, AFreshSwitchPutsBackWhatAnotherSwitchedOn) {
  ASSERT_TRUE(NewLinuxSystemProxy()->TurnOn("127.0.0.1:7890"));
  ExpectProxyKeys(OursFor("127.0.0.1", "7890"));

  auto off = NewSystemProxy(kHostPlatform)->TurnOff();
  ASSERT_TRUE(off) << off.error().Text();
  ExpectProxyKeys({});  // none of the keys was there before
  EXPECT_FALSE(NewLinuxSystemProxy()->Status()->State);
}

// Asked to switch off with nothing of its own to undo (another program's proxy), the switch sets
// the type to none, as KDE's panel does, and keeps the rest.
TEST_F(KdeSystemProxy, OffSwitchesAnotherProgramsProxyOff) {
  SetKey("ProxyType", "1");
  SetKey("httpProxy", "http://proxy.corp.example 3128");
  auto proxy = NewLinuxSystemProxy();
  EXPECT_TRUE(proxy->Status()->State);

  ASSERT_TRUE(proxy->TurnOff());
  ExpectProxyKeys({{"ProxyType", "0"}, {"httpProxy", "http://proxy.corp.example 3128"}});
  EXPECT_FALSE(proxy->Status()->State);
}

// Settings of the whole system lie below the user's: the switch reads them as KDE programs do,
// and never copies them into the user's file.
TEST_F(KdeSystemProxy, SystemWideSettingsStayTheSystems) {
  testing::WriteFile(session_.home() / "xdg" / "kioslaverc",
                     "[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.corp.example 3128\n");
  auto proxy = NewLinuxSystemProxy();
  EXPECT_TRUE(proxy->Status()->State);

  ASSERT_TRUE(proxy->TurnOn("127.0.0.1:7890"));
  ASSERT_TRUE(proxy->TurnOff());
  auto users_file = (session_.home() / ".config" / "kioslaverc").string();
  for (const auto& key : kProxyKeys) EXPECT_EQ(Key(key, users_file), kAbsent) << key;
  EXPECT_EQ(Key("httpProxy"), "http://proxy.corp.example 3128");
}

TEST_F(KdeSystemProxy, WithoutASessionBusTheSwitchHoldsAndSaysWhoWasNotTold) {
  testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  testing::LogCapture log;
  auto on = NewLinuxSystemProxy()->TurnOn("127.0.0.1:7890");
  ASSERT_TRUE(on) << on.error().Text();
  ExpectProxyKeys(OursFor("127.0.0.1", "7890"));
  EXPECT_NE(log.All().find("running KDE programs were not told of the new proxy settings"),
            std::string::npos)
      << log.All();
}

TEST_F(KdeSystemProxy, BadAddressesChangeNothing) {
  auto proxy = NewLinuxSystemProxy();
  for (const char* address : {"::1:7890", "127.0.0.1", "127.0.0.1:70000", "127.0.0.1:x"}) {
    EXPECT_FALSE(proxy->TurnOn(address)) << address;
  }
  EXPECT_FALSE(std::filesystem::exists(session_.home() / ".config" / "kioslaverc"));
}

// Plasma 6's tools go first where they are installed; here they are Plasma 5's under the newer
// names, noting each use.
TEST_F(KdeSystemProxy, PlasmaSixToolsArePreferred) {
  testing::TempDir bin;
  for (std::string tool : {"kreadconfig", "kwriteconfig"}) {
    testing::WriteFile(bin / (tool + "6"),
                       "#!/bin/sh\necho " + tool + "6 >> " + (bin / "used").string() + "\nexec " +
                           tool + "5 \"$@\"\n",
                       true);
  }
  testing::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  ASSERT_TRUE(NewLinuxSystemProxy()->TurnOn("127.0.0.1:7890"));
  ExpectProxyKeys(OursFor("127.0.0.1", "7890"));
  auto used = testing::ReadFile(bin / "used");
  EXPECT_NE(used.find("kreadconfig6"), std::string::npos) << used;
  EXPECT_NE(used.find("kwriteconfig6"), std::string::npos) << used;
}

TEST_F(KdeSystemProxy, WithoutKdesToolsTheErrorSaysWhich) {
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path().string());
  auto on = NewLinuxSystemProxy()->TurnOn("127.0.0.1:7890");
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().Text(),
            "KDE's proxy settings need KDE's config tools: neither kreadconfig6 nor kreadconfig5 "
            "is installed");
}

}  // namespace
}  // namespace varnix::sysproxy
