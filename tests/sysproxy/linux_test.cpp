// The Linux system proxy against the real desktop settings: gsettings over dconf, in a session bus
// of the test's own.
#include <gtest/gtest.h>

#include "core/run.h"
#include "core/text.h"
#include "support/session_bus.h"
#include "sysproxy/sysproxy.h"

namespace varnix::sysproxy {
namespace {

// What gsettings reports for a key.
std::string Setting(const std::string& schema, const std::string& key) {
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
  testing::PrivateSessionBus session;
  auto proxy = NewLinuxSystemProxy();
  ASSERT_EQ(Setting("org.gnome.system.proxy", "mode"), "'none'");
  auto before = proxy->Status();
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_FALSE(before->State);

  auto on = proxy->TurnOn("127.0.0.1:7890");
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_EQ(Setting("org.gnome.system.proxy", "mode"), "'manual'");
  for (auto schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
                      "org.gnome.system.proxy.socks"}) {
    EXPECT_EQ(Setting(schema, "host"), "'127.0.0.1'") << schema;
    EXPECT_EQ(Setting(schema, "port"), "7890") << schema;
  }
  EXPECT_EQ(Setting("org.gnome.system.proxy", "ignore-hosts"), ExpectedIgnoreHosts());
  EXPECT_TRUE(proxy->Status()->State);

  ASSERT_TRUE(proxy->TurnOn("[::1]:1080"));
  EXPECT_EQ(Setting("org.gnome.system.proxy.socks", "host"), "'::1'");

  ASSERT_TRUE(proxy->TurnOff());
  EXPECT_EQ(Setting("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(Setting("org.gnome.system.proxy.http", "host"), "'::1'");  // only switched off
  EXPECT_FALSE(proxy->Status()->State);
}

TEST(GnomeSystemProxy, AnAutomaticConfigurationCountsAsOn) {
  testing::PrivateSessionBus session;
  ASSERT_TRUE(run::ExecOutput(
                  {.path = "gsettings", .args = {"set", "org.gnome.system.proxy", "mode", "auto"}})
                  .status);
  EXPECT_TRUE(NewLinuxSystemProxy()->Status()->State);
}

TEST(GnomeSystemProxy, BadAddressesChangeNothing) {
  testing::PrivateSessionBus session;
  auto proxy = NewLinuxSystemProxy();
  for (const char* address : {"::1:7890", "127.0.0.1", "127.0.0.1:70000", "127.0.0.1:x"}) {
    EXPECT_FALSE(proxy->TurnOn(address)) << address;
  }
  EXPECT_EQ(Setting("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(Setting("org.gnome.system.proxy.http", "port"), "8080");
}

TEST(GnomeSystemProxy, WithoutTheToolTheErrorSaysWhy) {
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path().string());
  auto status = NewLinuxSystemProxy()->Status();
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().Text().find("gsettings"), std::string::npos) << status.error().Text();
}

}  // namespace
}  // namespace varnix::sysproxy
