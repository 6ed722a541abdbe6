#include "settings/settings.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace varnix::settings {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(Settings, BuiltInValues) {
  auto s = BuildDefaults();
  EXPECT_EQ(s.product_name, "Nuvrel Network");
  EXPECT_EQ(s.version, "1.3.7");
  EXPECT_EQ(s.build_number, "810");
  EXPECT_EQ(s.sentry_dsn, "");
  EXPECT_EQ(s.fallback_endpoints.size(), 6u);
  ASSERT_EQ(s.doh_upstreams.size(), 7u);
  EXPECT_EQ(s.doh_upstreams[0], "https://1.12.12.12/dns-query");
  EXPECT_EQ(s.doh_upstreams[3], "https://223.6.6.6/dns-query");
}

TEST(Settings, OverrideReplacesOnlyTheGivenMembers) {
  TempDir dir;
  WriteFile(dir / "settings.json", R"({"provider_domain": "world.test",
    "doh_upstreams": ["https://127.0.0.1:4443/dns-query"], "extra_ca_file": "/tmp/ca.pem",
    "demo_account": {"login": "demo@nuvrel.test", "password": "demo pass"},
    "unknown_member": 1})");
  auto s = ApplyOverride(BuildDefaults(), (dir / "settings.json").string());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->provider_domain, "world.test");
  EXPECT_EQ(s->doh_upstreams, std::vector<std::string>{"https://127.0.0.1:4443/dns-query"});
  EXPECT_EQ(s->extra_ca_file, "/tmp/ca.pem");
  EXPECT_EQ(s->demo_login, "demo@nuvrel.test");
  EXPECT_EQ(s->demo_password, "demo pass");
  EXPECT_EQ(s->version, "1.3.7");
  EXPECT_EQ(s->override_file, (dir / "settings.json").string());
}

TEST(Settings, BadOverrideFilesAreErrors) {
  TempDir dir;
  const char* bodies[] = {"not json",
                          "[1,2]",
                          R"({"fallback_endpoints": "one"})",
                          R"({"sentry_dsn": 5})",
                          R"({"demo_account": "demo"})",
                          R"({"demo_account": {"login": "demo"}})"};
  for (auto body : bodies) {
    WriteFile(dir / "bad.json", body);
    auto s = ApplyOverride(BuildDefaults(), (dir / "bad.json").string());
    ASSERT_FALSE(s) << body;
    EXPECT_NE(s.error().Text().find("settings override"), std::string::npos);
  }
  EXPECT_FALSE(ApplyOverride(BuildDefaults(), (dir / "missing.json").string()));
}

}  // namespace
}  // namespace varnix::settings
