// The core manager with the daemon's server and the built reference core: the daemon runs the core
// the manager asks for, and the manager steers it through its controller, as in the product.
#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <sstream>

#include "clash_backend.h"
#include "daemon/live_daemon.h"
#include "database/database.h"
#include "database/sqlite_database.h"
#include "harness.h"
#include "http/client.h"
#include "os/process.h"
#include "run/run.h"
#include "servicemode/service.h"
#include "socks5_node.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace varnix::clash {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

class LiveCore : public ::testing::Test {
 protected:
  // The body runs while all members still exist, so the daemon can still carry out the stop and be
  // watched doing it. The result is dropped because a test may have stopped the core itself.
  ~LiveCore() override {
    (void)manager->Stop();
    EXPECT_TRUE(Eventually([] { return CorePids().empty(); })) << "a core was left running";
  }

  // Starts the core with `profile` as the stored one, the way the app does at start.
  void StartCore(const std::string& profile) {
    // Stored before the start, because the manager takes the profile from the store and is not
    // handed one.
    ASSERT_TRUE(db->Write(database::kLatestConfigKey, profile));
    auto started = manager->Start();
    ASSERT_TRUE(started) << started.error().Text();
    // A successful start does not yet mean that the controller answers, and the tests call it
    // right away. On failure the core's own log is printed, since the temporary folder is gone
    // afterwards.
    auto up = manager->WaitClashUp(10s);
    ASSERT_TRUE(up) << up.error().Text() << "\n" << testing::ReadFile(home / "config/core.log");
  }

  // Goes straight to the router, without a listening socket in between.
  api::Response Send(std::string method, std::string target, std::string body = "") {
    return backend->router.Dispatch({.method = method, .target = target, .body = body});
  }

  // A call on the running core's controller.
  http::Response Controller(std::string method, std::string path, std::string body = "") {
    // A proxy set in the environment must not catch these loopback calls. They go to `port`, the
    // one first asked for, so a test in which the manager moves to another port has to use
    // `manager->Port()` instead.
    http::Client client({.no_proxy = true});
    auto answer = client.Do(
        {.method = method,
         .url = "http://127.0.0.1:" + std::to_string(port) + path,
         .headers = {{"Authorization", "Bearer s3cret"}, {"Content-Type", "application/json"}},
         .body = body});
    EXPECT_TRUE(answer) << answer.error().Text();
    // A failed call is recorded above and yields an empty response, so that no error is read as an
    // answer.
    return answer ? *answer : http::Response{};
  }

  // Cores the daemon in this test process runs (other tests may run the same core program).
  static std::vector<int> CorePids() {
    // "-P" keeps to children of this process and "^" to command lines that begin with the core's
    // path. pgrep also ends with an error when it finds nothing, which the code below turns into
    // an empty list.
    auto out = run::ExecOutput(
        {.path = "pgrep",
         .args = {"-P", std::to_string(::getpid()), "-f", std::string("^") + CLASH_BIN}});
    std::vector<int> pids;
    std::istringstream lines(out.status ? out.text : "");
    for (std::string line; std::getline(lines, line);) pids.push_back(std::stoi(line));
    return pids;
  }

  // The order of the members matters: each one uses those above it, and they are destroyed from
  // the bottom up. The manager and the backend thus go before the daemon, and the folder with the
  // socket and the database goes last.
  testing::TempDir dir;
  // Has to match the folder the manager derives from XDG_DATA_HOME, set on the next member, since
  // the tests read the written config and the core's log from here.
  std::filesystem::path home = dir / "Nuvrel Network";
  testing::ScopedEnv data_home{"XDG_DATA_HOME", dir.path().string()};
  testing::LiveDaemon daemon{dir.path(), CLASH_BIN};
  std::shared_ptr<servicemode::Service> service =
      servicemode::NewServiceClient(daemon.socket(), "");
  std::shared_ptr<database::AppData> db = std::make_shared<database::AppData>(
      *database::OpenSqliteDatabase((dir / "state.db").string()));
  std::uint16_t port = os::PickPort();
  std::shared_ptr<Manager> manager = std::make_shared<Manager>(
      db, service, ManagerOptions{.port = port, .password = "s3cret", .core_path = CLASH_BIN});
  std::shared_ptr<api::Backend> backend = ClashBackend(manager, service);
};

TEST_F(LiveCore, RunsTheStoredProfileWithModeRuleAndNoListeners) {
  StartCore(
      "mode: global\nmixed-port: 7890\nport: 7891\nsocks-port: 7892\n"
      "tun: {enable: false, stack: system}\nrules: ['MATCH,DIRECT']\n");
  auto written = YAML::LoadFile((home / "config/config.yaml").string());
  EXPECT_EQ(written["mode"].as<std::string>(), "Rule");
  // A key that is absent converts to false, so this asks that the listener keys are gone, not that
  // they are zero.
  for (auto key : {"mixed-port", "port", "socks-port"}) EXPECT_FALSE(written[key]) << key;
  EXPECT_EQ(written["tun"]["stack"].as<std::string>(), "system");  // the profile's own, untouched

  // The file says "Rule" while the controller reports "rule", so the two are compared with
  // different spellings. The removed listener shows here as port 0.
  auto configs = nlohmann::json::parse(Controller("GET", "/configs").body);
  EXPECT_EQ(configs["mode"], "rule");
  EXPECT_EQ(configs["mixed-port"], 0);

  auto info = Send("GET", "/api/clash/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(nlohmann::json::parse(info.body)["data"],
            nlohmann::json({{"password", "s3cret"},
                            {"addr", "http://127.0.0.1:" + std::to_string(port)},
                            {"running", true},
                            {"tunUp", false}}));
  // Exactly one: starting must not leave a second core beside the one in use.
  EXPECT_EQ(CorePids().size(), 1u);

  ASSERT_TRUE(manager->Stop());
  // Compared with false and not negated, because negating the result would ask whether the call
  // failed.
  EXPECT_TRUE(Eventually([&] { return service->Running() == false; }));
  EXPECT_TRUE(Eventually([] { return CorePids().empty(); }));
}

TEST_F(LiveCore, NewProfilesReachTheCoreAndAreKeptEvenWhenRefused) {
  StartCore("rules: ['MATCH,DIRECT']\n");
  // The group has no stored choice, so its first member, "far", becomes the current one and marks
  // this profile as loaded. Nothing needs to listen on its port 1. The refusing entry takes effect
  // for the profiles that come after this one.
  auto profile = std::string(
      "mixed-port: 7890\nproxies: [{name: far, type: socks5, server: 127.0.0.1, port: 1}]\n"
      "proxy-groups: [{name: Proxy, type: select, proxies: [far, DIRECT]}]\n"
      "rules: ['MATCH,Proxy']\nrefcore: {refuse-config: x}\n");
  auto ok = Send("POST", "/api/clash/config", nlohmann::json{{"config", profile}}.dump());
  ASSERT_EQ(ok.status, 204) << ok.body;
  EXPECT_EQ(nlohmann::json::parse(Controller("GET", "/proxies/Proxy").body)["now"], "far");
  // The core runs without the profile's port 7890, while the store keeps the text with it, as the
  // next check shows.
  EXPECT_EQ(nlohmann::json::parse(Controller("GET", "/configs").body)["mixed-port"], 0);
  EXPECT_EQ(db->Read(database::kLatestConfigKey), profile);  // kept as received

  // The core now refuses profiles with the message "x": the answer says so, the profile is kept.
  auto refused =
      Send("POST", "/api/clash/config", nlohmann::json{{"config", "rules: []\n"}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"patch config: x"})");
  EXPECT_EQ(db->Read(database::kLatestConfigKey), "rules: []\n");
  // The store and the core now differ: the refused profile is the stored one, but the core goes on
  // with the earlier one, where the group still exists.
  EXPECT_EQ(nlohmann::json::parse(Controller("GET", "/proxies/Proxy").body)["now"], "far");

  // The first text is not YAML at all, the second is valid YAML but a list where a profile has to
  // be a map. Unlike a profile the core refuses, neither replaces the stored one.
  for (auto not_a_profile : {"not: [yaml", "- a\n- list\n"}) {
    auto answer =
        Send("POST", "/api/clash/config", nlohmann::json{{"config", not_a_profile}}.dump());
    EXPECT_EQ(answer.status, 500) << not_a_profile;
    EXPECT_EQ(answer.body, R"({"message":"Internal Server Error"})");
    EXPECT_EQ(db->Read(database::kLatestConfigKey), "rules: []\n");
  }
}

TEST_F(LiveCore, TunIsRefusedByACoreThatCannotCarryItAndDnsBlockingStaysOff) {
  StartCore("rules: ['MATCH,DIRECT']\nrefcore: {tun-unavailable: true}\n");
  auto answer = Send("POST", "/api/clash/");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, R"({"error":"error.start.tun_not_enabled"})");
  EXPECT_FALSE(manager->TunUp());
  // DNS blocking follows a TUN that is really up. Blocking without it could leave the machine with
  // no working name lookup.
  EXPECT_TRUE(daemon.blocker()->Calls().empty());
  EXPECT_EQ(Send("DELETE", "/api/clash/").status, 204);
  // Switching off asks the daemon to lift the blocking even though it was never put on, so a
  // leftover block is cleared too.
  EXPECT_EQ(daemon.blocker()->Calls(), std::vector<std::string>{"stop"});
}

TEST_F(LiveCore, WaitsEndOnceTheDaemonAndTheCoreAnswer) {
  EXPECT_TRUE(manager->WaitServiceUp(5s));
  // A second manager whose daemon socket does not exist, so that each of its checks fails and the
  // wait runs to its end.
  auto nobody = std::make_shared<Manager>(
      db, servicemode::NewServiceClient((dir / "missing.sock").string(), ""),
      ManagerOptions{.port = port, .password = "s3cret", .core_path = CLASH_BIN});
  auto start = std::chrono::steady_clock::now();
  auto gave_up = nobody->WaitServiceUp(1500ms);
  ASSERT_FALSE(gave_up);
  // The whole time must have passed: the first failed check may not end the wait early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(gave_up.error().Text().starts_with("check service running: "))
      << gave_up.error().Text();

  StartCore("rules: ['MATCH,DIRECT']\n");  // waits for the core itself
  EXPECT_TRUE(manager->WaitClashUp(1s));
}

// Another user took the controller's port first: the secret never goes there, and the core starts
// again on another port.
TEST_F(LiveCore, AControllerPortAnotherUserHoldsIsLeftBeforeTheSecretGoesThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs superuser rights to listen as another user";
  // The script holds the manager's port under user 4343 and waits up to 8 seconds for a
  // connection. Then it prints one line saying whether any came.
  testing::Child squatter(
      "/usr/bin/setpriv",
      {"--reuid=4343", "--regid=4343", "--clear-groups", "/usr/bin/python3", "-c",
       "import socket, sys\ns = socket.socket(); s.bind(('127.0.0.1', int(sys.argv[1])))\n"
       "s.listen(); s.settimeout(8); print('listening', flush=True)\n"
       "try: s.accept(); print('a connection came')\n"
       "except socket.timeout: print('nothing came')\n",
       std::to_string(port)});
  // The port must be taken before the core starts; otherwise the core could get it first and the
  // test would show nothing.
  ASSERT_EQ(squatter.ReadLine(5s), "listening");
  StartCore("rules: ['MATCH,DIRECT']\n");
  // The manager has moved, so from here on the address comes from its `Port()` and the info route
  // has to report the same one.
  EXPECT_NE(manager->Port(), port);
  auto info = nlohmann::json::parse(Send("GET", "/api/clash/info").body)["data"];
  EXPECT_EQ(info["addr"], "http://127.0.0.1:" + std::to_string(manager->Port()));
  EXPECT_EQ(info["running"], true);
  // The 10 seconds allowed here outlast the script's 8, so its verdict arrives in time. It covers
  // the whole start above, including the manager's wait for the controller.
  EXPECT_EQ(squatter.ReadLine(10s), "nothing came");
}

// The core gone with a daemon that answers again: the app starts it again without restarting.
TEST_F(LiveCore, TheCoreStartsAgainOnceTheDaemonAnswersAgain) {
  StartCore("rules: ['MATCH,DIRECT']\n");
  ASSERT_TRUE(manager->Stop());
  // Waits until the daemon itself reports the core gone, so that the start below cannot be
  // answered by the old core still ending.
  ASSERT_TRUE(Eventually([&] { return service->Running() == false; }));
  auto started = Send("POST", "/api/clash/start");
  EXPECT_EQ(started.status, 204) << started.body;
  // The 204 alone would not show that a core runs, so both the daemon and the controller are
  // asked.
  EXPECT_EQ(service->Running(), true);
  EXPECT_EQ(Controller("GET", "/configs").status, 200);
}

TEST_F(LiveCore, TrafficLeavesThroughTheSelectedNode) {
  testing::Socks5Node first, second;
  refcore_testing::TargetServer pages;
  // Doubled braces come out of fmt as single ones, and each plain pair takes a port. "first" leads
  // the group, which makes it the node in use until another is selected.
  StartCore(
      fmt::format("proxies:\n"
                  "  - {{name: first, type: socks5, server: 127.0.0.1, port: {}}}\n"
                  "  - {{name: second, type: socks5, server: 127.0.0.1, port: {}}}\n"
                  "proxy-groups: [{{name: Proxy, type: select, proxies: [first, second]}}]\n"
                  "rules: ['MATCH,Proxy']\n",
                  first.port(), second.port()));
  auto mixed = os::PickPort();
  // The listener is opened by a patch on the running core, because a port written in the profile
  // is taken out before the core gets it.
  ASSERT_TRUE(manager->UpdateConfig({{"mixed-port", mixed}}));
  auto fetch = [&](const std::string& path) {
    return refcore_testing::FetchThrough(mixed, refcore_testing::ProxyKind::kHttpForward,
                                         pages.Url(path));
  };

  EXPECT_EQ(fetch("/one"), "target says /one");
  EXPECT_EQ(first.connections(), 1);
  EXPECT_EQ(second.connections(), 0);

  auto switched = Controller("PUT", "/proxies/Proxy", R"({"name":"second"})");
  ASSERT_EQ(switched.status, 204) << switched.body;
  EXPECT_EQ(fetch("/two"), "target says /two");
  // The count of the first node stays at 1: after the switch the new request goes through the
  // second node alone, without a restart.
  EXPECT_EQ(first.connections(), 1);
  EXPECT_EQ(second.connections(), 1);
}

}  // namespace
}  // namespace varnix::clash
