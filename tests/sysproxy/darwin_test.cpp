// The macOS system proxy against stand-in networksetup, route and scutil: every command, in order,
// with the service name reaching the tool unchanged whatever it holds.
#include <gtest/gtest.h>

#include "settings/settings.h"
#include "support/macos_tools.h"
#include "sysproxy/sysproxy.h"

namespace varnix::sysproxy {
namespace {

using Call = std::vector<std::string>;
using testing::MacTools;

// A name a careless quoting would split, expand or end early.
const std::string kAwkwardService = "Wi-Fi \"Home\" it's $HOME `id` ; two  spaces";

// The extra braces make "services" an array holding one object. That service sits on en0 and
// "default_interface" names en0 too, so the lookup finds it as the primary service.
nlohmann::json OneService(const std::string& name) {
  return {{"services", {{{"name", name}, {"device", "en0"}}}}, {"default_interface", "en0"}};
}

// The networksetup calls only (the primary-service lookup runs its own tools first).
std::vector<Call> NetworksetupChanges(const MacTools& tools) {
  std::vector<Call> changes;
  for (const auto& call : tools.Calls()) {
    // The flag is read only once the tool is known to be networksetup, so a recorded call of
    // another tool needs no second element.
    if (call[0] == "networksetup" && call[1] != "-listnetworkserviceorder") changes.push_back(call);
  }
  return changes;
}

// The calls are compared as whole vectors, so order counts: each kind gets its server first and is
// switched on second, and the bypass list comes last. With three kinds that is 3 * 2 + 1 = 7
// calls, starting with "-setwebproxy" and "-setwebproxystate".
std::vector<Call> TurnOnCalls(const std::string& service, const std::string& host,
                              const std::string& port) {
  std::vector<Call> calls;
  // kind is a std::string because "-set" + kind would not compile with two character pointers.
  for (std::string kind : {"webproxy", "securewebproxy", "socksfirewallproxy"}) {
    calls.push_back({"networksetup", "-set" + kind, service, host, port});
    calls.push_back({"networksetup", "-set" + kind + "state", service, "on"});
  }
  Call bypass = {"networksetup", "-setproxybypassdomains", service};
  // Each bypass entry is an argument of its own after the service name, not one joined string.
  for (const auto& entry : BypassList()) bypass.push_back(entry);
  calls.push_back(bypass);
  return calls;
}

// Switching off covers more than TurnOnCalls switches on: automatic configuration and discovery
// are turned off too, five calls in all. Discovery stands outside the loop because its flag has no
// "state" ending.
std::vector<Call> TurnOffCalls(const std::string& service) {
  std::vector<Call> calls;
  for (std::string kind : {"webproxy", "securewebproxy", "socksfirewallproxy", "autoproxy"}) {
    calls.push_back({"networksetup", "-set" + kind + "state", service, "off"});
  }
  calls.push_back({"networksetup", "-setproxyautodiscovery", service, "off"});
  return calls;
}

// The last entry is read from the current settings, so the list follows a changed time stamp host.
// With the six fixed entries it has seven.
TEST(DarwinSystemProxy, TheBypassListEndsWithTheTimeStampHost) {
  EXPECT_EQ(BypassList(),
            (std::vector<std::string>{"192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "127.0.0.1",
                                      "localhost", "*.local", settings::Current().timestamp_host}));
}

TEST(DarwinSystemProxy, OnStatusOffWithAnAwkwardServiceName) {
  MacTools tools;
  tools.SetState(OneService(kAwkwardService));
  auto proxy = NewDarwinSystemProxy();

  ASSERT_TRUE(proxy->TurnOn("127.0.0.1:7890"));
  // Arguments are compared one by one, so a name that a shell had split at its spaces, or whose
  // $HOME or backquotes it had expanded, would show up as a different call.
  EXPECT_EQ(NetworksetupChanges(tools), TurnOnCalls(kAwkwardService, "127.0.0.1", "7890"));
  auto on = tools.State()["proxies"][kAwkwardService];
  for (auto kind : {"webproxy", "securewebproxy", "socksfirewallproxy"}) {
    EXPECT_EQ(on[kind],
              nlohmann::json({{"server", "127.0.0.1"}, {"port", "7890"}, {"enabled", true}}))
        << kind;
  }
  auto status = proxy->Status();
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_TRUE(status->State);

  // Only the record of calls is emptied. The stored proxies stay, which the checks on the server
  // and the bypass list after TurnOff rely on.
  tools.ClearCalls();
  ASSERT_TRUE(proxy->TurnOff());
  EXPECT_EQ(NetworksetupChanges(tools), TurnOffCalls(kAwkwardService));
  auto off = tools.State()["proxies"][kAwkwardService];
  EXPECT_EQ(off["webproxy"]["server"], "127.0.0.1");  // only switched off, the server stays
  // The six fixed entries and the time stamp host: switching off leaves the list in place as well.
  EXPECT_EQ(off["bypass"].size(), 7u);
  EXPECT_FALSE(proxy->Status()->State);
}

TEST(DarwinSystemProxy, ThePrimaryServiceIsTheOneOnTheDefaultRoute) {
  MacTools tools;
  // The default interface belongs to the second service, so a lookup that simply took the first
  // one listed would fail here.
  tools.SetState({{"services",
                   {{{"name", "Wi-Fi"}, {"device", "en0"}},
                    {{"name", "USB 10/100/1000 LAN"}, {"device", "en1"}}}},
                  {"default_interface", "en1"}});
  auto proxy = NewDarwinSystemProxy();
  // The brackets only keep the address apart from the port: networksetup gets "::1" and "1080".
  ASSERT_TRUE(proxy->TurnOn("[::1]:1080"));
  EXPECT_EQ(NetworksetupChanges(tools), TurnOnCalls("USB 10/100/1000 LAN", "::1", "1080"));
  EXPECT_FALSE(tools.State()["proxies"].contains("Wi-Fi"));
  tools.ClearCalls();
  ASSERT_TRUE(proxy->TurnOn("127.0.0.1:7891"));  // a second start writes everything again
  EXPECT_EQ(NetworksetupChanges(tools), TurnOnCalls("USB 10/100/1000 LAN", "127.0.0.1", "7891"));
}

TEST(DarwinSystemProxy, AFailingFirstKindTouchesNothingElse) {
  MacTools tools;
  auto state = OneService("Wi-Fi");
  state["fail"] = {{"-setwebproxy", "** Error: cannot set the web proxy"}};
  tools.SetState(state);
  auto turned = NewDarwinSystemProxy()->TurnOn("127.0.0.1:7890");
  ASSERT_FALSE(turned);
  EXPECT_EQ(turned.error().Text(), "** Error: cannot set the web proxy\nexit status 1");
  // Not even "-setwebproxystate" follows the refused call, so a failure never leads to switching
  // on a server that was not set.
  EXPECT_EQ(NetworksetupChanges(tools),
            (std::vector<Call>{{"networksetup", "-setwebproxy", "Wi-Fi", "127.0.0.1", "7890"}}));
  EXPECT_FALSE(tools.State().contains("proxies"));
}

TEST(DarwinSystemProxy, AddressesThatDoNotSplitChangeNothing) {
  MacTools tools;
  tools.SetState(OneService("Wi-Fi"));
  // In turn: a bare IPv6 address with too many colons, no port at all, no colon after the bracket,
  // and a bracketed address without a port.
  for (const char* address : {"::1:7890", "127.0.0.1", "[::1]7890", "[::1]"}) {
    auto turned = NewDarwinSystemProxy()->TurnOn(address);
    EXPECT_FALSE(turned) << address;
  }
  // All recorded calls are checked here, not just the changes, so the address has to be split
  // before the primary-service lookup runs a tool.
  EXPECT_TRUE(tools.Calls().empty());
}

TEST(DarwinSystemProxy, WithoutADefaultRouteNetworksetupRefuses) {
  MacTools tools;
  auto state = OneService("Wi-Fi");
  // With no default interface the lookup cannot arrive at "Wi-Fi". TurnOn still goes on to
  // networksetup, and the error comes from there.
  state.erase("default_interface");
  tools.SetState(state);
  auto turned = NewDarwinSystemProxy()->TurnOn("127.0.0.1:7890");
  ASSERT_FALSE(turned);
  EXPECT_NE(turned.error().Text().find("is not a recognized network service"), std::string::npos)
      << turned.error().Text();
  EXPECT_TRUE(turned.error().Text().ends_with("exit status 4")) << turned.error().Text();
}

TEST(DarwinSystemProxy, DeleteWhenNothingIsOnStillSwitchesEverythingOff) {
  MacTools tools;
  tools.SetState(OneService("Wi-Fi"));
  // The state holds no proxies, yet all five calls are expected: TurnOff does not ask first
  // whether anything is on.
  ASSERT_TRUE(NewDarwinSystemProxy()->TurnOff());
  EXPECT_EQ(NetworksetupChanges(tools), TurnOffCalls("Wi-Fi"));
}

// One enabled kind is enough for true, while a stored server that is switched off does not count.
// Discovery is a plain boolean in the state, unlike the other kinds, which are objects with
// "enabled".
TEST(DarwinSystemProxy, StatusCountsEveryKindOfProxyOnAnyService) {
  struct Case {
    nlohmann::json proxies;
    bool state;
  } cases[] = {
      {nlohmann::json::object(), false},
      {{{"webproxy", {{"enabled", false}, {"server", "127.0.0.1"}, {"port", "1"}}}}, false},
      {{{"webproxy", {{"enabled", true}}}}, true},
      {{{"securewebproxy", {{"enabled", true}}}}, true},
      {{{"socksfirewallproxy", {{"enabled", true}}}}, true},
      {{{"autoproxy", {{"enabled", true}}}}, true},
      {{{"autodiscovery", true}}, true},
  };
  MacTools tools;
  // One switch serves all the cases while the state changes under it, so an answer kept from an
  // earlier Status call would fail the test.
  auto proxy = NewDarwinSystemProxy();
  for (const auto& c : cases) {
    auto state = OneService("Wi-Fi");
    state["proxies"] = {{"Wi-Fi", c.proxies}};
    tools.SetState(state);
    auto status = proxy->Status();
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(status->State, c.state) << c.proxies;
  }
  tools.SetState({{"scutil_fails", "no proxy store"}});
  auto failed = proxy->Status();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "exit status 1");  // the failure alone, without the output
}

TEST(RunBashCmd, TrimsTheOutputAndAddsTheFailureToIt) {
  // Both streams land in one text and only its outer ends are trimmed: the two leading spaces and
  // the final " \n" go, while the space before the inner line break and the one before "err" stay.
  auto said = RunBashCmd("printf '  both streams \\n'; echo ' err ' >&2");
  ASSERT_TRUE(said);
  EXPECT_EQ(*said, "both streams \n err");
  auto failed = RunBashCmd("echo nope; exit 3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "nope\nexit status 3");
}

// An empty host or port is accepted, as in ":80" and "localhost:", and the port stays text, so a
// caller that needs a usable address must check both parts itself. Brackets are removed from the
// host. Without them "::1:7890" is refused rather than split at its last colon.
TEST(SplitHostPort, AtTheLastColon) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
  } cases[] = {{"127.0.0.1:7890", "127.0.0.1", "7890"},
               {"[::1]:7890", "::1", "7890"},
               {"localhost:", "localhost", ""},
               {":80", "", "80"}};
  for (const auto& c : cases) {
    auto split = SplitHostPort(c.address);
    ASSERT_TRUE(split) << c.address;
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
  EXPECT_EQ(SplitHostPort("::1:7890").error().Text(),
            "address ::1:7890: too many colons in address");
  EXPECT_EQ(SplitHostPort("host").error().Text(), "address host: missing port in address");
}

}  // namespace
}  // namespace varnix::sysproxy
