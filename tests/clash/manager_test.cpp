/*
 * Checks how the core manager patches profiles, switches TUN, starts the core, waits and serves
 * its routes, by looking at what it sends to either side. Fixture joins the parts: FakeService
 * reports the port and secret of Controller, so calls meant for the core end in Controller's
 * handlers on a thread of their own. Both fakes keep what they receive and have fields that a test
 * sets beforehand to bring about a failure. `running` starts out false, so a test that needs the
 * daemon to report a core sets it first. ClashApi puts the routes on top, and FakeClock replaces
 * real time in the back-off test.
 */
#include <yaml-cpp/yaml.h>
// The core manager against a controller of the test's own on loopback and an in-memory daemon.
#include <gtest/gtest.h>

#include <thread>

#include "api/backend.h"
#include "api/http_server.h"
#include "clash/manager.h"
#include "clash_backend.h"
#include "database/database.h"
#include "database/sqlite_database.h"
#include "harness.h"
#include "servicemode/service.h"
#include "support/api_steps.h"
#include "support/temp_dir.h"

namespace varnix::clash {
namespace {

using namespace std::chrono_literals;

// The daemon as the manager sees it, kept in memory.
class FakeService final : public servicemode::Service {
 public:
  errors::Result<std::uint64_t> Version() override { return 3u; }
  errors::Result<bool> Running() override {
    // An error and not "false": a daemon that cannot be asked is a different case from one that
    // says no core runs.
    if (!reachable) return errors::Fail("dial unix: no such file or directory");
    return running;
  }
  errors::Result<daemonapi::ClashData> Data() override {
    // With no core the data is empty, which is where the port 0 and the empty password of the idle
    // info come from, even though `data` is filled in.
    return running ? data : daemonapi::ClashData{};
  }
  errors::Status Start(const daemonapi::ClashData& d) override {
    // Keeps the request but leaves `running` as it is; a test sets that itself.
    started = d;
    return {};
  }
  errors::Status Stop() override { return {}; }
  errors::Status EnableDnsBlock() override {
    calls.push_back("enable dns block");
    return {};
  }
  errors::Status DisableDnsBlock() override {
    calls.push_back("disable dns block");
    return {};
  }
  errors::Status Install() override { return {}; }
  errors::Status Uninstall() override { return {}; }

  bool reachable = true;
  bool running = false;
  daemonapi::ClashData data;
  daemonapi::ClashData started;
  // In order of arrival, so a test can check that blocking goes on before it goes off.
  std::vector<std::string> calls;
};

// A controller that keeps the last PATCH and PUT and answers GET "/configs" as told.
struct Controller {
  api::Router router;
  nlohmann::json last_patch;
  std::string last_put;
  std::string last_auth;
  // When false the controller still accepts the patch but reports TUN as off, like a core that
  // cannot open the device.
  bool tun_comes_up = true;
  int put_status = 204;
  std::unique_ptr<api::HttpServer> server;
  std::thread serving;

  Controller() {
    router.Add("PATCH", "/configs", [this](api::Context& ctx) -> errors::Status {
      last_patch = nlohmann::json::parse(ctx.request().body);
      last_auth = std::string(api::FindHeader(ctx.request().headers, "authorization").value_or(""));
      ctx.NoContent(204);
      return {};
    });
    router.Add("GET", "/configs", [this](api::Context& ctx) -> errors::Status {
      // Reports TUN as on only if the last patch asked for it. Before the first patch `last_patch`
      // is null, `contains` is false, and the answer is off.
      bool on =
          tun_comes_up && last_patch.contains("tun") && last_patch["tun"].value("enable", false);
      ctx.JSON(200, {{"mixed-port", 0}, {"tun", {{"enable", on}}}});
      return {};
    });
    router.Add("PUT", "/configs", [this](api::Context& ctx) -> errors::Status {
      last_put = nlohmann::json::parse(ctx.request().body)["payload"];
      if (put_status >= 400) {
        ctx.JSON(put_status, {{"message", "x"}});
      } else {
        ctx.NoContent(put_status);
      }
      return {};
    });
    // Port 0 lets the system choose a free one, and `Port()` then tells which.
    server = std::move(*api::HttpServer::ListenTcp(
        "127.0.0.1", 0, [this](api::Request r) { return router.Dispatch(std::move(r)); }));
    // Started last, because the thread serves requests with the routes and the server set up
    // above. The handlers fill the fields from the serving side, so a test reads them after the
    // manager's call has returned.
    serving = std::thread([this] { server->Serve(); });
  }
  ~Controller() {
    // Stop has to come first: it ends `Serve`, and joining without it would wait forever. The join
    // must happen too, since destroying a running thread object ends the program.
    server->Stop();
    serving.join();
  }
};

// The controller stands before the manager, whose options take its port, and so outlives it on the
// way down.
struct Fixture {
  testing::TempDir dir;
  std::shared_ptr<database::AppData> db = std::make_shared<database::AppData>(
      *database::OpenSqliteDatabase((dir / "state.db").string()));
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  Controller controller;
  std::shared_ptr<Manager> manager = std::make_shared<Manager>(
      db, service,
      ManagerOptions{
          .port = controller.server->Port(), .password = "s3cret", .list_interfaces = [] {
            // "utun0" is taken here, so the manager has to choose "utun1" for its own device, as
            // the profile test checks.
            return std::vector<std::string>{"lo", "utun0"};
          }});
  Fixture() {
    service->data = {.ManagementPort = controller.server->Port(), .ManagementPassword = "s3cret"};
  }
};

TEST(Profile, TheTunTemplateReplacesTheProfilesWhileTunIsOn) {
  Fixture f;
  // While TUN is off the profile's own section passes through unchanged, and just the mode is
  // added.
  EXPECT_EQ(f.manager->updateClashProfile("tun: {enable: false}\n"),
            "tun: {enable: false}\nmode: Rule\n");
  ASSERT_TRUE(f.manager->EnableTun());
  auto patched = YAML::Load(f.manager->updateClashProfile("tun: {enable: false, stack: system}\n"));
  EXPECT_TRUE(patched["tun"]["enable"].as<bool>());
  // The profile asked for the stack "system" and gets "gvisor": the template replaces the whole
  // section and is not merged into it.
  EXPECT_EQ(patched["tun"]["stack"].as<std::string>(), "gvisor");
  EXPECT_EQ(patched["tun"]["device"].as<std::string>(), "utun1");
  EXPECT_EQ(patched["tun"]["inet4-route-address"].size(), 8u);
}

TEST(ClashInfo, ReportsWhatTheDaemonRuns) {
  Fixture f;
  auto idle = f.manager->GetClashInfo();
  ASSERT_TRUE(idle);
  // No running core is a normal answer and not an error. The port 0 comes from the daemon's empty
  // data, not from the port in the manager's options.
  EXPECT_EQ(nlohmann::json(*idle), nlohmann::json({{"password", ""},
                                                   {"addr", "http://127.0.0.1:0"},
                                                   {"running", false},
                                                   {"tunUp", false}}));
  f.service->running = true;
  EXPECT_EQ(f.manager->GetClashInfo()->Addr,
            "http://127.0.0.1:" + std::to_string(f.controller.server->Port()));
  f.service->reachable = false;
  // A daemon out of reach makes the call fail, so it cannot be mistaken for the idle state above.
  EXPECT_FALSE(f.manager->GetClashInfo());
}

TEST(Tun, OnAndOffWithDnsBlocking) {
  Fixture f;
  f.service->running = true;
  ASSERT_TRUE(f.manager->EnableTun());
  EXPECT_EQ(f.controller.last_auth, "Bearer s3cret");
  EXPECT_TRUE(f.controller.last_patch["tun"]["enable"]);
  EXPECT_TRUE(f.manager->TunUp());
  ASSERT_TRUE(f.manager->DisableTun());
  // The whole patch is compared: switching off sends the one flag and none of the other TUN
  // settings.
  EXPECT_EQ(f.controller.last_patch, nlohmann::json({{"tun", {{"enable", false}}}}));
  EXPECT_FALSE(f.manager->TunUp());
  EXPECT_EQ(f.service->calls, (std::vector<std::string>{"enable dns block", "disable dns block"}));

  // The patch still succeeds, so the manager can learn of the failure only by reading the
  // configuration back.
  f.controller.tun_comes_up = false;
  auto refused = f.manager->EnableTun();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "error.start.tun_not_enabled");
  EXPECT_FALSE(f.manager->TunUp());
  EXPECT_EQ(f.service->calls.size(), 2u);  // no DNS blocking without TUN
}

TEST(Start, SendsTheDefaultProfilePatched) {
  Fixture f;
  // With HOME in the temporary folder and XDG_DATA_HOME empty, the paths sent to the daemon do not
  // depend on the machine. The store is new, so the default profile is the one sent.
  testing::ScopedEnv home("HOME", f.dir.path().string());
  testing::ScopedEnv xdg("XDG_DATA_HOME", "");
  ASSERT_TRUE(f.manager->Start());
  const auto& sent = f.service->started;
  EXPECT_EQ(YAML::Load(sent.Profile)["mode"].as<std::string>(), "Rule");
  EXPECT_EQ(YAML::Load(sent.Profile)["rules"][0].as<std::string>(), "MATCH,DIRECT");
  EXPECT_TRUE(sent.ConfigFile.ends_with("Nuvrel Network/config/config.yaml"));
  EXPECT_TRUE(sent.LogFile.ends_with("Nuvrel Network/config/core.log"));
  EXPECT_TRUE(sent.BinaryPath.ends_with("/clash"));
  // The caller's own process id goes along with the start request, which here is the test's.
  EXPECT_EQ(sent.Process, ::getpid());
  EXPECT_EQ(sent.ManagementPassword, "s3cret");
}

// A clock that only moves when the waits sleep.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> sleeps;
  // The functions hold `this`, so the clock has to outlive the manager that gets them. `random` is
  // returned unchanged on each call, which makes the delays predictable.
  WaitClock Clock(double random) {
    return {.now = [this] { return now; },
            .sleep =
                [this](std::chrono::milliseconds d) {
                  // The sleep takes no real time: it is noted down and the clock moves on by its
                  // length, so a wait of a minute ends at once.
                  sleeps.push_back(d);
                  now += d;
                },
            .random = [random] { return random; }};
  }
};

TEST(Waits, BackOffScheduleAndGiveUp) {
  testing::TempDir dir;
  auto db = std::make_shared<database::AppData>(
      *database::OpenSqliteDatabase((dir / "state.db").string()));
  auto service = std::make_shared<FakeService>();
  service->reachable = false;
  FakeClock clock;
  // Every delay at its lower bound.
  Manager manager(db, service, {.port = 1, .password = "s", .clock = clock.Clock(0.0)});
  auto waited = manager.WaitServiceUp(60s);
  ASSERT_FALSE(waited);
  // After giving up, the caller gets the daemon's last error and not a bare notice that time ran
  // out.
  EXPECT_EQ(waited.error().Text(), "dial unix: no such file or directory");
  std::vector<std::int64_t> ms;
  for (auto d : clock.sleeps) ms.push_back(d.count());
  // Intervals 1, 1.5, 2.25, 3.375, 5.0625, 7.59375, then 10 s; each sleep half of its interval.
  std::vector<std::int64_t> want = {500, 750, 1125, 1687, 2531, 3796, 5000};
  while (want.size() < ms.size()) want.push_back(5000);
  EXPECT_EQ(ms, want);
  auto total = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now.time_since_epoch());
  // The first seven sleeps add up to 15389 ms, and nine more of 5000 reach 60389. The two bounds
  // thus allow exactly 16 sleeps: the last one may run past the limit, but no other follows.
  EXPECT_GT(total, 60s);
  EXPECT_LE(total, 65s);
}

TEST(Waits, ClashUpCountsAnyAnswer) {
  Fixture f;
  f.service->running = true;
  EXPECT_TRUE(f.manager->WaitClashUp(1s));  // the controller answers 404 at "/"
}

TEST(Waits, ClashUpCountsAnUnauthorisedAnswer) {
  // A reference core that was given another secret than the one the daemon reports.
  Fixture f;
  refcore_testing::RefCore core("rules: ['MATCH,DIRECT']\n");
  f.service->running = true;
  f.service->data = {.ManagementPort = core.port(), .ManagementPassword = "s3cret"};
  // Makes sure of the premise first: the core really turns away the secret that the manager is
  // going to use.
  EXPECT_EQ(core.Call("GET", "/", "", "Bearer s3cret").status, 401);
  // Being turned away still proves that something listens and speaks HTTP, which is all this wait
  // asks.
  EXPECT_TRUE(f.manager->WaitClashUp(5s));
}

// Fixture is built first as the base, so the manager and the service exist when the backend is
// made from them.
struct ClashApi : Fixture {
  std::shared_ptr<api::Backend> backend = ClashBackend(manager, service);
  ClashApi() { service->running = true; }
  api::Response Send(std::string method, std::string target, std::string body = "") {
    return backend->router.Dispatch({.method = method, .target = target, .body = body});
  }
};

TEST(ClashRoutes, Table) {
  ClashApi api;
  // The order counts: the second state call shows the mode set just before it. The slash at the
  // end belongs to the route, so the path without it is not found.
  const testing::ApiStep steps[] = {
      {"GET", "/api/clash/state", "", 200,
       R"({"data":{"autoConnect":false,"autorun":false,"globalMode":false}})"},
      {"PATCH", "/api/clash/global", R"({"mode":true})", 204, ""},
      {"GET", "/api/clash/state", "", 200,
       R"({"data":{"autoConnect":false,"autorun":false,"globalMode":true}})"},
      {"PATCH", "/api/clash/global", "{bad", 500, R"({"message":"Internal Server Error"})"},
      {"POST", "/api/clash/", "", 200, "{}"},
      {"DELETE", "/api/clash/", "", 204, ""},
      {"GET", "/api/clash/", "", 405, R"({"message":"Method Not Allowed"})"},
      {"POST", "/api/clash", "", 404, R"({"message":"Not Found"})"},
  };
  testing::ExpectSteps(api.backend->router, steps);
}

TEST(ClashRoutes, NewProfilesReachTheCoreAndAreKept) {
  ClashApi api;
  auto profile = std::string("mixed-port: 7890\nrules: ['MATCH,DIRECT']\n");
  auto ok = api.Send("POST", "/api/clash/config", nlohmann::json{{"config", profile}}.dump());
  EXPECT_EQ(ok.status, 204) << ok.body;
  // The core gets the profile without its listener port, while the store keeps the text that came
  // in.
  EXPECT_FALSE(YAML::Load(api.controller.last_put)["mixed-port"]);
  EXPECT_EQ(api.db->Read(database::kLatestConfigKey), profile);  // kept as received

  // The controller now refuses with the message "x", which the route passes on behind its own
  // prefix.
  api.controller.put_status = 400;
  auto refused =
      api.Send("POST", "/api/clash/config", nlohmann::json{{"config", "rules: []\n"}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"patch config: x"})");
  EXPECT_EQ(api.db->Read(database::kLatestConfigKey), "rules: []\n");  // kept all the same

  auto not_yaml =
      api.Send("POST", "/api/clash/config", nlohmann::json{{"config", "not: [yaml"}}.dump());
  EXPECT_EQ(not_yaml.status, 500);
  // A text that does not parse is turned away before it is stored, so the profile from the step
  // before is still there.
  EXPECT_EQ(api.db->Read(database::kLatestConfigKey), "rules: []\n");
  // Here the request itself is not JSON, which is answered with 400, while bad YAML inside a
  // proper request gave 500.
  EXPECT_EQ(api.Send("POST", "/api/clash/config", "{bad").status, 400);
}

}  // namespace
}  // namespace varnix::clash
