// Groups that choose their member by themselves: the choice from delay tests, and the running
// core testing real upstream nodes in the background and routing through what it chose.
#include "groups.h"

#include <gtest/gtest.h>

#include <set>

#include "harness.h"
#include "os/process.h"
#include "support/eventually.h"

namespace refcore {
namespace {

using varnix::refcore_testing::FetchThrough;
using varnix::refcore_testing::ProxyKind;
using varnix::refcore_testing::RefCore;
using varnix::refcore_testing::TargetServer;

// Builds a group of a, b and c. An empty strategy is not written, so the default of Group stays in
// force and a test can exercise it by leaving the argument out.
Group Members(const std::string& type, int tolerance = 0, const std::string& strategy = "") {
  Group group{.name = "G", .type = type, .members = {"a", "b", "c"}, .tolerance_ms = tolerance};
  if (!strategy.empty()) group.strategy = strategy;
  return group;
}

TEST(RefcoreGroups, AutomaticGroupsChooseFromTheDelayTests) {
  struct Case {
    std::string label;
    Group group;
    // A member with a number answered in that many milliseconds, one with nullopt or {} failed its
    // test, and one that is absent was not tested.
    Health health;
    std::string current;  // url-test: the member used before the round
    std::string chosen;
  };
  // The tolerance rows share their delays: a at 120 is 40 behind b at 80. A tolerance of 50 covers
  // that gap and a stays, while 30 does not and b takes over. A failed current member is left even
  // at 1000.
  for (const auto& c : std::vector<Case>{
           {"fastest", Members("url-test"), {{"a", 300}, {"b", 80}, {"c", 120}}, "a", "b"},
           {"kept within tolerance", Members("url-test", 50), {{"a", 120}, {"b", 80}}, "a", "a"},
           {"left beyond tolerance", Members("url-test", 30), {{"a", 120}, {"b", 80}}, "a", "b"},
           {"left when it failed",
            Members("url-test", 1000),
            {{"a", std::nullopt}, {"b", 80}, {"c", 90}},
            "a",
            "b"},
           {"all failed: the first",
            Members("url-test"),
            {{"a", {}}, {"b", {}}, {"c", {}}},
            "b",
            "a"},
           {"fallback: first answering", Members("fallback"), {{"a", {}}, {"b", 500}}, "", "b"},
           {"fallback: untested counts", Members("fallback"), {}, "", "a"},
       }) {
    SCOPED_TRACE(c.label);
    // Only url-test weighs the member in use, so the fallback rows leave current empty.
    auto chosen = c.group.type == "url-test" ? FastestMember(c.group, c.health, c.current)
                                             : FirstAnswering(c.group, c.health);
    EXPECT_EQ(chosen, c.chosen);
  }
}

TEST(RefcoreGroups, LoadBalancingSpreadsOverTheMembersThatAnswer) {
  Health b_failed{{"b", std::nullopt}};
  auto hashing = Members("load-balance");
  // Turns 0 and 7 leave different remainders whether divided by the two answering members or by
  // all three, so a choice that counted turns would differ here.
  EXPECT_EQ(BalancedMember(hashing, b_failed, "video.test", 0),
            BalancedMember(hashing, b_failed, "video.test", 7));  // one destination, one member
  std::set<std::string> used;
  // Four turns pass over the two answering members twice. The set drops repeats, so this checks
  // who was used and that the failed b was skipped, not the order.
  for (unsigned turn = 0; turn < 4; ++turn) {
    used.insert(BalancedMember(Members("load-balance", 0, "round-robin"), b_failed, "x", turn));
  }
  EXPECT_EQ(used, (std::set<std::string>{"a", "c"}));
}

// Bytes a core has sent on towards destinations so far.
std::uint64_t Traffic(const RefCore& core) {
  // The counter runs for the whole core, so callers compare a value from before a fetch with one
  // from after it.
  return core.Json("/connections")["uploadTotal"].get<std::uint64_t>();
}

TEST(RefcoreGroups, TheCoreTestsItsGroupsAndRoutesThroughTheirChoice) {
  const std::string direct_only =
      "proxy-groups:\n  - {name: P, type: select, proxies: [DIRECT]}\nrules:\n  - MATCH,P\n";
  TargetServer target;
  TargetServer fetched;  // what the test fetches; node-b's server refuses it
  RefCore a(direct_only);
  // The rule needs the port of the server it refuses, so that server must be listening before this
  // profile is put together.
  RefCore b(
      "proxy-groups:\n  - {name: P, type: select, proxies: [DIRECT]}\nrules:\n"
      "  - DST-PORT," +
      std::to_string(fetched.port()) + ",REJECT\n  - MATCH,P\n");
  auto a_port = a.OpenMixedPort();
  auto b_port = b.OpenMixedPort();
  // The test opens nothing on this port, so delay tests through the node "dead" fail.
  auto dead_port = varnix::os::PickPort();
  auto node = [](const std::string& name, std::uint16_t port) {
    return "  - {name: " + name +
           ", type: socks5, server: 127.0.0.1, port: " + std::to_string(port) + "}\n";
  };
  // The tests fetch from target and not from fetched, since node-b refuses the latter's port and
  // would count as failed. The leading comma lets this text follow a proxies list.
  auto tested = ", url: \"" + target.Url("/generate_204") + "\", interval: 1";
  RefCore core("proxies:\n" + node("dead", dead_port) + node("node-a", a_port) +
               node("node-b", b_port) +
               "proxy-groups:\n"
               "  - {name: Auto, type: url-test, proxies: [dead, node-a, node-b]" +
               tested +
               ", lazy: false}\n"
               "  - {name: Backup, type: fallback, proxies: [dead, node-a, node-b]" +
               tested +
               "}\n"
               "  - {name: Spread, type: load-balance, strategy: round-robin, proxies: [node-a, "
               "node-b]}\n"
               "  - {name: Chain, type: relay, proxies: [node-a, node-b]}\n"
               "  - {name: Main, type: select, proxies: [Backup, Auto, Spread, Chain]}\n"
               "rules:\n  - MATCH,Main\n");
  auto group = [&](const std::string& name) { return core.Json("/proxies/" + name); };
  // The groups leave "dead" only after a background round has finished, hence the wait. Backup
  // must settle on node-a, the first that answers, but either live node may be the faster one, so
  // Auto is only required to have moved.
  ASSERT_TRUE(varnix::testing::Eventually([&] {
    return group("Backup")["now"] == "node-a" && group("Auto")["now"] != "dead";
  })) << core.Json("/proxies");
  EXPECT_EQ(group("Auto")["type"], "URLTest");
  EXPECT_EQ(group("Backup")["type"], "Fallback");
  EXPECT_EQ(group("Spread")["type"], "LoadBalance");
  EXPECT_EQ(group("Chain")["type"], "Relay");
  EXPECT_EQ(core.Json("/proxies/dead")["history"][0]["delay"], 0);  // its test failed
  // The group picks by itself, so choosing a member by hand is turned down.
  EXPECT_EQ(core.Call("PUT", "/proxies/Auto", R"({"name": "node-b"})").status, 400);

  // The fallback's choice carries the fetch: node-b would refuse it. (Traffic alone cannot tell,
  // as the groups' tests go through both nodes every second.)
  auto port = core.OpenMixedPort();
  ASSERT_TRUE(FetchThrough(port, ProxyKind::kSocks5, fetched.Url("/backup")));

  ASSERT_EQ(core.Call("PUT", "/proxies/Main", R"({"name": "Spread"})").status, 204);
  auto before_a = Traffic(a), before_b = Traffic(b);
  // Two fetches, because round-robin moves on with each turn and a single one would reach just one
  // of the two nodes.
  ASSERT_TRUE(FetchThrough(port, ProxyKind::kSocks5, target.Url("/one")));
  ASSERT_TRUE(FetchThrough(port, ProxyKind::kSocks5, target.Url("/two")));
  EXPECT_GT(Traffic(a), before_a);
  EXPECT_GT(Traffic(b), before_b);

  ASSERT_EQ(core.Call("PUT", "/proxies/Main", R"({"name": "Chain"})").status, 204);
  // A relay can be selected but carries nothing. The delay call below shows the reason in its
  // body, which tells this refusal from a node that is merely down.
  EXPECT_FALSE(FetchThrough(port, ProxyKind::kSocks5, target.Url("/chained")));
  auto delay = core.Call("GET", "/proxies/Chain/delay?timeout=2000&url=" + target.Url("/"));
  EXPECT_NE(delay.body.find("relay groups"), std::string::npos) << delay.body;
}

}  // namespace
}  // namespace refcore
