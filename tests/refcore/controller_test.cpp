// The reference core's controller: bearer and CORS rules, the command line over the profile,
// the configuration calls, the streams, the test switches and the way the process ends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"
#include "os/process.h"
#include "support/eventually.h"

namespace varnix::refcore_testing {
namespace {

using nlohmann::json;

// The tests start a core from a profile text plus optional environment entries, talk to its
// controller over HTTP and judge it by status codes, JSON bodies, log streams and exit status.
// Cores are local to a test or a loop pass, so configuration changes do not carry over to the
// next. Where traffic is needed, a test first opens the mixed port at run time and then fetches
// from a TargetServer through it. This profile sends everything to a group whose sole member is
// DIRECT, so such fetches reach the target without another proxy.
const std::string kProfile = R"(
mode: Rule
proxy-groups:
  - {name: NuvrelNetwork, type: select, proxies: [DIRECT]}
rules:
  - MATCH,NuvrelNetwork
)";

// Header names are compared without regard to case, as HTTP requires. The first match is returned,
// and nullopt means the header is absent, which is different from an empty value.
std::optional<std::string> Header(const http::Response& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

TEST(RefcoreController, ChecksTheBearerOfTheCommandLineAndAllowsAnyOrigin) {
  // The profile names a real, free port, so that a core obeying the profile would be found
  // listening there at the end of the test.
  auto profile_port = os::PickPort();
  RefCore core(kProfile + "secret: profile-secret\nexternal-controller: 127.0.0.1:" +
               std::to_string(profile_port) + "\n");
  struct Case {
    std::string method, path;
    // With nullopt the harness sends a bearer the core accepts, as the 200 rows show; an empty
    // string replaces it with one that is refused, as the 401 for the same path shows.
    std::optional<std::string> authorization;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "/", std::nullopt, 200},
           {"GET", "/version", std::nullopt, 200},
           {"GET", "/", "", 401},
           {"GET", "/configs", "Bearer wrong", 401},
           {"GET", "/proxies", "Bearer profile-secret", 401},  // the command line's secret wins
           {"GET", "/proxies", "test-secret", 401},
           {"DELETE", "/connections/", "Bearer profile-secret", 401},
           {"OPTIONS", "/proxies/NuvrelNetwork", "", 204},  // preflights carry no bearer
           {"GET", "/no/such/route", std::nullopt, 404},
       }) {
    auto response = core.Call(c.method, c.path, "", c.authorization);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    // Refusals and unknown routes need the header as well: without it a browser hides the
    // response, status included, from the page that asked.
    EXPECT_EQ(Header(response, "Access-Control-Allow-Origin"), "*") << c.method << " " << c.path;
  }
  auto preflight = core.Call("OPTIONS", "/configs", "", "");
  // PATCH is not among the methods a browser sends across origins unasked, so the preflight has to
  // name it before a page can change the configuration.
  EXPECT_NE(Header(preflight, "Access-Control-Allow-Methods").value_or("").find("PATCH"),
            std::string::npos);
  EXPECT_TRUE(core.Json("/version").contains("version"));
  // The profile's controller address was not used either.
  http::Client direct({.timeout = std::chrono::seconds(2), .no_proxy = true});
  // no_proxy keeps a proxy set in the environment from answering in place of the port, which would
  // make the request succeed.
  EXPECT_FALSE(direct.Do({.url = "http://127.0.0.1:" + std::to_string(profile_port) + "/"}));
}

// (Where no device can be made; tun_test.sh brings TUN up, in network namespaces of its own.)
TEST(RefcoreController, ConfigsReportPortModeAndATunThatStaysOff) {
  RefCore core(kProfile + "tun: {enable: true, stack: gvisor}\n", {"REFCORE_TUN_UNAVAILABLE=1"});
  auto configs = core.Json("/configs");
  EXPECT_EQ(configs["mixed-port"], 0);
  // The profile spells the mode Rule; the controller reports it in lower case.
  EXPECT_EQ(configs["mode"], "rule");
  EXPECT_EQ(configs["tun"]["enable"], false);
  EXPECT_EQ(configs["tun"]["stack"], "gvisor");

  auto patched =
      core.Call("PATCH", "/configs",
                json{{"mode", "global"}, {"tun", {{"enable", true}, {"device", "utun2"}}}}.dump());
  // The change is accepted although TUN cannot come up: the mode and the device name are taken
  // over, and the enable flag read back tells what really runs.
  EXPECT_EQ(patched.status, 204) << patched.body;
  configs = core.Json("/configs");
  EXPECT_EQ(configs["mode"], "global");
  EXPECT_EQ(configs["tun"]["enable"], false);  // no device, so it says so
  EXPECT_EQ(configs["tun"]["device"], "utun2");

  // Bad changes are refused and change nothing.
  for (const char* body : {"not json", "[1]", R"({"mixed-port": "x"})", R"({"mixed-port": 70000})",
                           R"({"mode": "sideways"})", R"({"mode": "rule", "tun": 1})",
                           R"({"mode": "rule", "tun": {"enable": "yes"}})"}) {
    auto refused = core.Call("PATCH", "/configs", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_TRUE(json::parse(refused.body).contains("message")) << body;
  }
  // Two of the refused bodies pair the valid mode rule with a bad tun. The mode is still global,
  // so a refused request leaves no part of itself behind.
  EXPECT_EQ(core.Json("/configs")["mode"], "global");
}

TEST(RefcoreController, PutConfigsRunsANewProfileAndRefusesABadOne) {
  RefCore core(kProfile);
  // Neither this profile nor the next one sets a port, so a mixed-port that survives the
  // replacement can come from this call alone.
  auto port = core.OpenMixedPort();
  const std::string next = R"(
mode: Rule
proxies: [{name: other, type: socks5, server: 127.0.0.1, port: 1}]
proxy-groups: [{name: NuvrelNetwork, type: select, proxies: [DIRECT, other]}]
)";
  auto replaced = core.Call("PUT", "/configs", json{{"payload", next}}.dump());
  EXPECT_EQ(replaced.status, 204) << replaced.body;
  EXPECT_EQ(core.Json("/proxies")["proxies"]["NuvrelNetwork"]["all"],
            json::array({"DIRECT", "other"}));
  EXPECT_EQ(core.Json("/configs")["mixed-port"], port);  // the port opened at run time stays

  // Going back to the first profile by file makes the group's list shrink again, which shows that
  // the file was read and applied.
  testing::WriteFile(core.dir() / "from-path.yaml", kProfile);
  auto by_path =
      core.Call("PUT", "/configs", json{{"path", (core.dir() / "from-path.yaml").string()}}.dump());
  EXPECT_EQ(by_path.status, 204) << by_path.body;
  EXPECT_EQ(core.Json("/proxies")["proxies"]["NuvrelNetwork"]["all"], json::array({"DIRECT"}));

  // Forced, the profile's own port (none here) replaces it.
  auto forced = core.Call("PUT", "/configs?force=true", json{{"payload", kProfile}}.dump());
  EXPECT_EQ(forced.status, 204) << forced.body;
  EXPECT_EQ(core.Json("/configs")["mixed-port"], 0);

  // The refused bodies are, in turn, broken YAML, a rule with an unknown target, a relative path,
  // a payload that is not text, a missing file and a body that is not JSON. Each has to come back
  // with a message that is not empty.
  for (const std::string& body :
       {json{{"payload", "a: [unclosed"}}.dump(),
        json{{"payload", "rules: [\"MATCH,nowhere\"]"}}.dump(),
        json{{"path", "relative.yaml"}}.dump(), json{{"payload", 5}}.dump(),
        json{{"path", "/no/such/profile.yaml"}}.dump(), std::string("not json")}) {
    auto refused = core.Call("PUT", "/configs", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_FALSE(json::parse(refused.body).value("message", "").empty()) << body;
  }
  // After all the refusals the group still has the list of the last accepted profile.
  EXPECT_EQ(core.Json("/proxies")["proxies"]["NuvrelNetwork"]["all"], json::array({"DIRECT"}));
}

// The test switches, each from the environment and from the profile.
TEST(RefcoreController, RefusalSwitchesComeFromTheEnvironmentOrTheProfile) {
  struct Case {
    std::string profile;
    std::vector<std::string> env;
  };
  for (const auto& c : std::vector<Case>{
           {kProfile, {"REFCORE_REFUSE_CONFIG=disk on fire", "REFCORE_REFUSE_TUN=no tun here"}},
           {kProfile + "refcore: {refuse-config: disk on fire, refuse-tun: no tun here}\n", {}},
       }) {
    RefCore core(c.profile, c.env);
    // The payload is a profile the core accepts elsewhere, so the 400 can come from the switch
    // alone, and the message has to be the switch's own text.
    auto put = core.Call("PUT", "/configs", json{{"payload", kProfile}}.dump());
    EXPECT_EQ(put.status, 400);
    EXPECT_EQ(json::parse(put.body)["message"], "disk on fire");
    auto tun = core.Call("PATCH", "/configs", json{{"tun", {{"enable", true}}}}.dump());
    EXPECT_EQ(tun.status, 400);
    EXPECT_EQ(json::parse(tun.body)["message"], "no tun here");
    auto port = core.Call("PATCH", "/configs", json{{"mixed-port", 0}}.dump());
    EXPECT_EQ(port.status, 204);  // only the TUN part is refused
  }
}

TEST(RefcoreController, ASilentControllerTakesConnectionsButNeverAnswers) {
  for (const auto& [profile, env] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {kProfile, {"REFCORE_SILENT_CONTROLLER=1"}},
           {kProfile + "refcore: {silent-controller: true}\n", {}}}) {
    RefCore core(profile, env);
    // The short timeout is what ends the request. The error text is checked because a refused
    // connection would fail as well, yet would mean that the controller does not listen.
    http::Client client({.timeout = std::chrono::milliseconds(500), .no_proxy = true});
    auto answer = client.Do({.url = core.Url("/version")});
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().Text().find("timed out"), std::string::npos) << answer.error().Text();
    core.process().Signal(SIGTERM);  // the held request does not keep it from ending
    // Status 0 means the core ended by itself; a process killed by the signal would not report it.
    EXPECT_EQ(core.process().Wait(std::chrono::seconds(5)), 0);
  }
}

TEST(RefcoreController, StreamsTrafficEverySecondAndLogLinesFromTheAskOn) {
  TargetServer target;
  RefCore core(kProfile);
  auto port = core.OpenMixedPort();
  // The streams are opened before anything is fetched, because log lines from before a stream's
  // request are not sent on it.
  ControllerStream traffic(core, "/traffic");
  ControllerStream info(core, "/logs");
  ControllerStream warnings(core, "/logs?level=warning");
  ControllerStream unknown_level(core, "/logs?level=loud");
  ASSERT_EQ(traffic.Status(), 200);
  ASSERT_EQ(info.Status(), 200);
  ASSERT_EQ(warnings.Status(), 200);
  EXPECT_EQ(unknown_level.Status(), 400);
  EXPECT_TRUE(info.Lines(0).empty());  // what was logged before the ask is not sent

  auto body = FetchThrough(port, ProxyKind::kHttpConnect, target.Url("/streamed"));
  ASSERT_TRUE(body);
  // The port is picked but nothing listens on it, so the core's dial fails and logs a warning that
  // names the port.
  auto closed_port = std::to_string(os::PickPort());
  EXPECT_FALSE(FetchThrough(port, ProxyKind::kHttpConnect, "http://127.0.0.1:" + closed_port));

  auto first_info = info.Lines(1).at(0);
  EXPECT_EQ(first_info["type"], "info");
  EXPECT_NE(first_info["payload"].get<std::string>().find("match"), std::string::npos);
  // The fetch that succeeded was logged at info level before this one, so a warning in first place
  // shows that the stream filters by level.
  auto first_warning = warnings.Lines(1).at(0);
  EXPECT_EQ(first_warning["type"], "warning");
  EXPECT_NE(first_warning["payload"].get<std::string>().find(":" + closed_port + " failed"),
            std::string::npos)
      << first_warning;

  // Samples come each second; together they hold at least the fetched body.
  auto samples = traffic.Lines(3);
  ASSERT_GE(samples.size(), 3u);
  // The fetched bytes may fall into any of the samples, depending on when the second turned over,
  // so the sum is compared and not a single sample.
  std::uint64_t down = 0;
  for (const auto& sample : samples) down += sample["down"].get<std::uint64_t>();
  EXPECT_GE(down, body->size());

  // At most 16 streams at once: the one past them is refused; a slot given back is taken again.
  std::vector<std::unique_ptr<ControllerStream>> more;
  // The traffic, info and warnings streams already hold three slots; the one refused with 400
  // holds none. Counting i from 3 to 15 adds 13, which makes 16.
  for (int i = 3; i < 16; ++i) more.push_back(std::make_unique<ControllerStream>(core, "/traffic"));
  for (auto& stream : more) ASSERT_EQ(stream->Status(), 200);
  EXPECT_EQ(ControllerStream(core, "/logs").Status(), 503);
  more.clear();  // their clients leave
  // The core notices a departed client with some delay, so the ask is repeated. Each attempt
  // closes its own stream again and does not use up the slots.
  EXPECT_TRUE(testing::Eventually([&] { return ControllerStream(core, "/logs").Status() == 200; }));

  // Open streams do not hold the core's exit up.
  core.process().Signal(SIGTERM);
  EXPECT_EQ(core.process().Wait(std::chrono::seconds(2)), 0);
}

TEST(RefcoreController, EndsCleanlyOnTerminationSignals) {
  TargetServer target;
  for (int signal : {SIGTERM, SIGINT}) {
    // A new core is needed for each signal, since the one before has ended.
    RefCore core(kProfile);
    auto port = core.OpenMixedPort();
    // A completed fetch first makes sure that the core has already carried traffic when the signal
    // arrives.
    ASSERT_TRUE(FetchThrough(port, ProxyKind::kHttpConnect, target.Url("/")));
    // A client that connected and said nothing yet does not hold the exit up either.
    int silent_client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port)};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent_client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The silent client's socket is still open here and is closed after the wait, so the core has
    // to end with the connection standing.
    core.process().Signal(signal);
    EXPECT_EQ(core.process().Wait(std::chrono::seconds(2)), 0) << signal;
    ::close(silent_client);
  }
}

}  // namespace
}  // namespace varnix::refcore_testing
