// Rule sets: what each kind of entry matches, providers in a profile, and sets fetched over HTTP,
// kept on disk, and used from there when their server refuses.
#include "rule_set.h"

#include <gtest/gtest.h>

#include "harness.h"
#include "os/process.h"
#include "profile.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace refcore {
namespace {

using varnix::refcore_testing::FetchThrough;
using varnix::refcore_testing::ProxyKind;
using varnix::refcore_testing::RefCore;
using varnix::refcore_testing::TargetServer;

// The target of the first of `rules` that matches `connection`, or "none".
std::string Routed(const std::vector<Rule>& rules, const Metadata& connection) {
  // A null pointer means that no rule matched, which "none" keeps distinct from a match on DIRECT.
  const auto* rule = MatchRules(rules, connection);
  return rule ? rule->target : "none";
}

TEST(RefcoreRuleSets, EachBehaviourMatchesItsEntries) {
  // Each set leads to a group of its own, so the returned target tells which set matched; DIRECT
  // means that none did. The GEOSITE entry in `apps` shows that an entry of unknown type does not
  // make the profile fail.
  auto rules_only = ParseProfile(R"(
proxy-groups:
  - {name: ADS, type: select, proxies: [REJECT]}
  - {name: LAN, type: select, proxies: [DIRECT]}
  - {name: APPS, type: select, proxies: [DIRECT]}
rule-providers:
  ads: {type: inline, behavior: domain,
        payload: [exact.test, "+.both.test", ".under.test", "*.one.test"]}
  lan: {type: inline, behavior: ipcidr, payload: [10.0.0.0/8, "fd00::/8"]}
  apps: {type: inline, behavior: classical,
         payload: ["DST-PORT,5222", "DOMAIN-KEYWORD,chat", "GEOSITE,cn"]}
rules:
  - RULE-SET,ads,ADS
  - RULE-SET,lan,LAN,no-resolve
  - RULE-SET,apps,APPS
  - MATCH,DIRECT
)");
  ASSERT_TRUE(rules_only) << rules_only.error().Text();
  // A reference into `rules_only`, which must stay alive for the whole loop.
  const auto& rules = rules_only->rules;
  struct Case {
    Metadata connection;
    std::string target;
  };
  for (const auto& [connection, target] : std::vector<Case>{
           {{.host = "exact.test"}, "ADS"},
           {{.host = "www.exact.test"}, "DIRECT"},
           {{.host = "both.test"}, "ADS"},
           {{.host = "a.b.both.test"}, "ADS"},
           {{.host = "under.test"}, "DIRECT"},
           {{.host = "x.under.test"}, "ADS"},
           {{.host = "x.one.test"}, "ADS"},
           {{.host = "x.y.one.test"}, "DIRECT"},
           {{.host = "10.9.8.7"}, "LAN"},
           {{.host = "fd12::1"}, "LAN"},
           {{.host = "11.9.8.7"}, "DIRECT"},
           {{.host = "xmpp.example", .port = 5222}, "APPS"},
           {{.host = "groupchat.example", .port = 443}, "APPS"},
       }) {
    EXPECT_EQ(Routed(rules, connection), target) << connection.host;
  }
}

TEST(RefcoreRuleSets, BadProvidersAreRefusedWithTheReason) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Each text holds one mistake, and the reason is only the part of the message that identifies
  // it, so the surrounding wording may change.
  for (const auto& [text, reason] : std::vector<Case>{
           {"rules: [\"RULE-SET,nowhere,DIRECT\"]", "\"nowhere\" is not among the rule-providers"},
           {"rule-providers: [a]", "rule-providers: not a mapping"},
           {"rule-providers: {a: {type: inline, behavior: words}}", "unsupported behavior"},
           {"rule-providers: {a: {type: file, behavior: domain}}", "needs type file (with path)"},
           {"rule-providers: {a: {type: http, behavior: domain, path: a.txt}}", "http (with url"},
           {"rule-providers: {a: {type: inline, behavior: ipcidr, payload: [nonsense]}}",
            "rule set \"a\": entry \"nonsense\""},
           {"rule-providers: {a: {type: inline, behavior: classical, payload: [\"MATCH\"]}}",
            "rule set \"a\""},
           {"rule-providers: {a: {type: inline, behavior: domain, format: xml, payload: []}}",
            "unsupported format"},
       }) {
    auto profile = ParseProfile(text);
    // The error can be read only when parsing failed, so the loop must not go on past a profile
    // that was accepted.
    ASSERT_FALSE(profile) << text;
    EXPECT_NE(profile.error().Text().find(reason), std::string::npos)
        << text << ": " << profile.error().Text();
  }
}

// A set fetched from a web server: used as soon as it arrives, kept on disk, and the kept copy
// used by a core whose server refuses.
TEST(RefcoreRuleSets, AnHttpSetIsFetchedKeptAndUsedWhenItsServerRefuses) {
  varnix::testing::TempDir site;
  varnix::testing::TempDir kept;
  // One comment and one entry. The rule count of 1 checked later shows that the comment line is
  // not taken for a rule. The entry covers localhost itself as well as names below it.
  varnix::testing::WriteFile(site / "ads.txt", "# blocked names\n+.localhost\n");
  auto web_port = varnix::os::PickPort();
  // Held by pointer so that the server can be stopped midway through the test, by reset(), while
  // its directory stays.
  auto web = std::make_unique<varnix::testing::Child>(
      "/usr/bin/python3",
      std::vector<std::string>{"-m", "http.server", std::to_string(web_port), "--bind", "127.0.0.1",
                               "--directory", site.path().string()});
  // The core must find the server ready; otherwise its first fetch could fail before the server
  // listens.
  ASSERT_TRUE(varnix::refcore_testing::WaitForListener(web_port, std::chrono::seconds(10)));
  auto profile =
      "rule-providers:\n  ads: {type: http, behavior: domain, format: text, url: "
      "\"http://127.0.0.1:" +
      std::to_string(web_port) + "/ads.txt\", path: \"" + (kept / "ads.txt").string() +
      "\", interval: 3600}\n"
      "rules:\n  - RULE-SET,ads,REJECT\n  - MATCH,DIRECT\n";
  TargetServer target;
  // A name that resolves: without the set it would go direct, and succeed.
  auto blocked = "http://localhost:" + std::to_string(target.port()) + "/";
  {
    // The inner scope ends this core before the web server goes, so the second core starts with
    // nothing but the file on disk.
    RefCore core(profile);
    auto port = core.OpenMixedPort();
    // The file's appearance is the sign that the set has arrived; before that, the blocked name
    // could still go direct.
    ASSERT_TRUE(varnix::testing::Eventually(
        [&] { return std::filesystem::exists(kept / "ads.txt"); }, std::chrono::seconds(10)));
    EXPECT_FALSE(FetchThrough(port, ProxyKind::kSocks5, blocked));
    EXPECT_TRUE(FetchThrough(port, ProxyKind::kSocks5, target.Url("/open")));
  }
  web.reset();  // the server is gone: the kept copy stands in
  // Same profile and path as before, but now its fetch cannot succeed, so the blocking below has
  // to come from the kept file.
  RefCore core(profile);
  auto port = core.OpenMixedPort();
  EXPECT_FALSE(FetchThrough(port, ProxyKind::kSocks5, blocked));
  EXPECT_TRUE(FetchThrough(port, ProxyKind::kSocks5, target.Url("/open")));

  // What the controller tells of the sets and rules; a refresh now fails and keeps the copy.
  auto ads = core.Json("/providers/rules")["providers"]["ads"];
  EXPECT_EQ(ads["vehicleType"], "HTTP");
  EXPECT_EQ(ads["behavior"], "Domain");
  EXPECT_EQ(ads["ruleCount"], 1);
  // The whole object is compared, so an added or missing field would fail too.
  EXPECT_EQ(core.Json("/rules")["rules"][0],
            (nlohmann::json{{"type", "RULE-SET"}, {"payload", "ads"}, {"proxy", "REJECT"}}));
  // A known set whose server does not answer gives 503, while an unknown set gives 404. The fetch
  // that follows shows that the failed refresh did not empty the set.
  EXPECT_EQ(core.Call("PUT", "/providers/rules/ads").status, 503);
  EXPECT_EQ(core.Call("PUT", "/providers/rules/nobody").status, 404);
  EXPECT_FALSE(FetchThrough(port, ProxyKind::kSocks5, blocked));
  // 1u << 20 is 1048576, a floor that a figure in bytes for a running process easily passes, while
  // a placeholder such as 0 would not.
  EXPECT_GT(core.Json("/memory")["inuse"].get<std::uint64_t>(), 1u << 20);
}

}  // namespace
}  // namespace refcore
