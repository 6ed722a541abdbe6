// The Linux system proxy: the choice of the desktop's settings, and GNOME's against the real
// desktop settings, gsettings over dconf, in a session bus of the test's own.
#include <gtest/gtest.h>

#include "run/run.h"
#include "support/session_bus.h"
#include "sysproxy/sysproxy.h"
#include "sysproxy/sysproxy_linux.h"
#include "text/text.h"

namespace varnix::sysproxy {
namespace {

// The name is a colon-separated list and unknown entries are passed over: in "ubuntu:GNOME" the
// second one decides. Case does not matter, but the whole entry must match, so "KDEX" is not KDE.
// An empty name counts as GNOME, whereas a list with no known entry, such as "sway:wlroots", is
// unsupported.
TEST(LinuxDesktop, TheFirstDesktopKnownDecides) {
  struct Case {
    const char* named;
    LinuxDesktop desktop;
  };
  for (auto [named, desktop] : {
           Case{"KDE", LinuxDesktop::kKde},
           Case{"kde", LinuxDesktop::kKde},
           Case{"GNOME", LinuxDesktop::kGnome},
           Case{"ubuntu:GNOME", LinuxDesktop::kGnome},
           Case{"Budgie:GNOME", LinuxDesktop::kGnome},
           Case{"X-Cinnamon", LinuxDesktop::kGnome},
           Case{"Unity", LinuxDesktop::kGnome},
           Case{"Pantheon", LinuxDesktop::kGnome},
           Case{"MATE", LinuxDesktop::kGnome},
           Case{"", LinuxDesktop::kGnome},
           Case{"XFCE", LinuxDesktop::kUnsupported},
           Case{"LXQt", LinuxDesktop::kUnsupported},
           Case{"sway:wlroots", LinuxDesktop::kUnsupported},
           Case{"KDEX", LinuxDesktop::kUnsupported},
       }) {
    EXPECT_EQ(DesktopOf(named), desktop) << named;
  }
}

TEST(LinuxDesktop, AnotherDesktopGetsAClearErrorAndNoSettings) {
  // With a bus and home of its own, the settings read below are the test's and not those of the
  // user running it.
  testing::PrivateSessionBus session;
  testing::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "XFCE");
  auto proxy = NewLinuxSystemProxy();
  auto on = proxy->TurnOn("127.0.0.1:7890");
  ASSERT_FALSE(on);
  auto unsupported =
      "the proxy setting of the desktop \"XFCE\" is not supported: the system proxy works on "
      "GNOME and KDE Plasma";
  EXPECT_EQ(on.error().Text(), unsupported);
  // Reading fails with the same text as switching, so a caller cannot mistake an unsupported
  // desktop for a proxy that is off.
  ASSERT_FALSE(proxy->Status());
  EXPECT_EQ(proxy->Status().error().Text(), unsupported);
  // Both supported ways of storing the proxy are checked for traces: GNOME's mode here and KDE's
  // file after it.
  EXPECT_EQ(
      run::ExecOutput({.path = "gsettings", .args = {"get", "org.gnome.system.proxy", "mode"}})
          .text,
      "'none'\n");
  EXPECT_FALSE(std::filesystem::exists(session.home() / ".config" / "kioslaverc"));
}

// GNOME's settings as on a machine whose session names no desktop (CI, a test's Xvfb).
struct GnomeSession {
  // Members are built in this order and destroyed in reverse, so the desktop name is already empty
  // when the bus starts and stays so until the bus is gone. DesktopOf takes the empty name for
  // GNOME.
  testing::ScopedEnv desktop{"XDG_CURRENT_DESKTOP", ""};
  testing::PrivateSessionBus bus;
};

// What gsettings reports for a key.
std::string Setting(const std::string& schema, const std::string& key) {
  // gsettings prints values in GVariant text form, so strings keep their single quotes ('none')
  // while numbers such as 7890 come bare. The expected values in the tests are written that way.
  auto out = run::ExecOutput({.path = "gsettings", .args = {"get", schema, key}});
  EXPECT_TRUE(out.status) << out.text;
  return text::TrimSpace(out.text);
}

std::string ExpectedIgnoreHosts() {
  std::string list = "[";
  for (const auto& entry : BypassList()) list += (list.size() > 1 ? ", '" : "'") + entry + "'";
  return list + "]";
}

TEST(GnomeSystemProxy, OnStatusOffAndTheBypassList) {
  GnomeSession session;
  auto proxy = NewLinuxSystemProxy();
  // The starting mode is asserted because the later checks prove a change only if it was 'none'
  // before.
  ASSERT_EQ(Setting("org.gnome.system.proxy", "mode"), "'none'");
  auto before = proxy->Status();
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_FALSE(before->State);

  auto on = proxy->TurnOn("127.0.0.1:7890");
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_EQ(Setting("org.gnome.system.proxy", "mode"), "'manual'");
  // The one address goes to all three schemas, each with its own host and port keys.
  for (auto schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
                      "org.gnome.system.proxy.socks"}) {
    EXPECT_EQ(Setting(schema, "host"), "'127.0.0.1'") << schema;
    EXPECT_EQ(Setting(schema, "port"), "7890") << schema;
  }
  EXPECT_EQ(Setting("org.gnome.system.proxy", "ignore-hosts"), ExpectedIgnoreHosts());
  EXPECT_TRUE(proxy->Status()->State);

  // Switching on again without switching off first replaces the old address. The host is stored
  // without its brackets here, unlike in KDE's settings.
  ASSERT_TRUE(proxy->TurnOn("[::1]:1080"));
  EXPECT_EQ(Setting("org.gnome.system.proxy.socks", "host"), "'::1'");

  ASSERT_TRUE(proxy->TurnOff());
  EXPECT_EQ(Setting("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(Setting("org.gnome.system.proxy.http", "host"), "'::1'");  // only switched off
  EXPECT_FALSE(proxy->Status()->State);
}

// The first proxy GIO's resolver picks for `url` in a GNOME session.
std::string ProxyFor(const std::string& url) {
  // GnomeSession leaves the desktop name empty, so env sets it to GNOME for the lookup program
  // alone; the switch under test still sees the empty name.
  auto out = run::ExecOutput(
      {.path = "/usr/bin/env", .args = {"XDG_CURRENT_DESKTOP=GNOME", GIO_PROXY_LOOKUP_BIN, url}});
  EXPECT_TRUE(out.status) << out.text;
  // The lookup prints one proxy per line, and the first is the one preferred. Without a line break
  // find gives npos and the whole text is returned.
  return out.text.substr(0, out.text.find('\n'));
}

TEST(GnomeSystemProxy, GnomeProgramsGoThroughTheCoreExceptForTheBypassList) {
  GnomeSession session;
  auto proxy = NewLinuxSystemProxy();
  ASSERT_TRUE(proxy->TurnOn("127.0.0.1:7890"));
  EXPECT_EQ(ProxyFor("http://example.test/"), "http://127.0.0.1:7890");
  EXPECT_EQ(ProxyFor("https://example.test/"), "http://127.0.0.1:7890");
  // TurnOn gives FTP no proxy of its own, so the resolver falls back to the SOCKS one.
  EXPECT_EQ(ProxyFor("ftp://example.test/"), "socks5://127.0.0.1:7890");
  for (std::string host :
       {"192.168.1.9", "10.20.30.40", "172.16.5.5", "127.0.0.1", "localhost", "printer.local"}) {
    EXPECT_EQ(ProxyFor("http://" + host + "/"), "direct://") << host;
  }
  // The last entry is the time stamp host from the settings, so it is taken from the list instead
  // of being written out.
  EXPECT_EQ(ProxyFor("http://" + BypassList().back() + "/"), "direct://");
  ASSERT_TRUE(proxy->TurnOff());
  // The hosts are still stored after TurnOff; the mode alone makes the resolver answer direct.
  EXPECT_EQ(ProxyFor("http://example.test/"), "direct://");
}

TEST(GnomeSystemProxy, AnAutomaticConfigurationCountsAsOn) {
  GnomeSession session;
  // The mode is set with gsettings directly because TurnOn only sets 'manual'. Status has to
  // report on for this mode as well.
  ASSERT_TRUE(run::ExecOutput(
                  {.path = "gsettings", .args = {"set", "org.gnome.system.proxy", "mode", "auto"}})
                  .status);
  EXPECT_TRUE(NewLinuxSystemProxy()->Status()->State);
}

TEST(GnomeSystemProxy, BadAddressesChangeNothing) {
  GnomeSession session;
  auto proxy = NewLinuxSystemProxy();
  // The last two split into host and port without trouble and are refused for the port itself:
  // 70000 is above 65535 and "x" is no number.
  for (const char* address : {"::1:7890", "127.0.0.1", "127.0.0.1:70000", "127.0.0.1:x"}) {
    EXPECT_FALSE(proxy->TurnOn(address)) << address;
  }
  EXPECT_EQ(Setting("org.gnome.system.proxy", "mode"), "'none'");
  // 8080 is what the key reads when nothing has written to it, so no part of a refused address was
  // stored.
  EXPECT_EQ(Setting("org.gnome.system.proxy.http", "port"), "8080");
}

TEST(GnomeSystemProxy, WithoutASettingsServiceTheSwitchSaysItFailed) {
  GnomeSession session;
  auto proxy = NewLinuxSystemProxy();
  // The mode must really be 'manual' before the bus is taken away, or the failed TurnOff would
  // have nothing to leave behind.
  ASSERT_TRUE(proxy->TurnOn("127.0.0.1:7890"));
  // gsettings itself reports success here: without a bus its writes reach memory only.
  testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  // Since the tool's exit status tells nothing here, the failure can only be noticed by reading
  // the mode again after writing it, which is why the error names both the mode found and the one
  // wanted.
  auto off = proxy->TurnOff();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Text(),
            "the desktop's proxy mode stayed 'manual' instead of 'none': no settings service took "
            "the change");
  EXPECT_TRUE(proxy->Status()->State);  // the settings are read from the database itself
}

TEST(GnomeSystemProxy, WithoutTheToolTheErrorSaysWhy) {
  // The empty name picks GNOME's settings whatever desktop the tests run on. No session bus is
  // needed, as gsettings is never found.
  testing::ScopedEnv no_desktop("XDG_CURRENT_DESKTOP", "");
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path().string());
  auto status = NewLinuxSystemProxy()->Status();
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().Text().find("gsettings"), std::string::npos) << status.error().Text();
}

}  // namespace
}  // namespace varnix::sysproxy
