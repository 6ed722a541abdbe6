#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/backend.h"
#include "crash/safe.h"
#include "crash/system_info.h"
#include "http/client.h"
#include "support/child.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"
#include "support/world.h"

namespace varnix {
namespace {

using namespace std::chrono_literals;

// Keeps what it is given instead of sending it.
class RecordingTransport final : public crash::Transport {
 public:
  explicit RecordingTransport(std::vector<crash::Event>* sent) : sent_(sent) {}
  errors::Status Send(crash::Event event) override {
    sent_->push_back(std::move(event));
    return {};
  }
  bool Flush(std::chrono::milliseconds) override { return true; }

 private:
  std::vector<crash::Event>* sent_;
};

std::shared_ptr<crash::Client> RecordingClient(std::vector<crash::Event>* sent) {
  return std::make_shared<crash::Client>(*crash::Dsn::Parse("https://key@127.0.0.1:1/42"), "main",
                                         std::make_unique<RecordingTransport>(sent));
}

TEST(Dsn, ParseTable) {
  auto dsn = crash::Dsn::Parse("https://abc:secret@reports.example.com:8443/sub/path/42");
  ASSERT_TRUE(dsn) << dsn.error().Text();
  EXPECT_EQ(dsn->EnvelopeUrl(), "https://reports.example.com:8443/sub/path/api/42/envelope/");
  EXPECT_EQ(dsn->public_key, "abc");
  EXPECT_NE(dsn->AuthHeader().find("sentry_key=abc"), std::string::npos);
  EXPECT_EQ(crash::Dsn::Parse("http://k@h/7")->EnvelopeUrl(), "http://h/api/7/envelope/");
  for (auto bad : {"", "reports.example.com/42", "ftp://k@h/1", "https://h/1", "https://k@h",
                   "https://k@/1", "https://k@h/notanumber"}) {
    EXPECT_FALSE(crash::Dsn::Parse(bad)) << bad;
  }
}

TEST(Envelope, HeaderItemsAndAttachments) {
  crash::Event event{.payload = {{"event_id", "0123"}, {"message", "hi"}},
                     .attachments = {{"output.log", "text/plain", "crash\ntext"}}};
  auto envelope = crash::BuildEnvelope(event, *crash::Dsn::Parse("https://k@h/1"));
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = envelope.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(envelope.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["event_id"], "0123");
  auto item = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"], lines[2].size());
  auto attachment = nlohmann::json::parse(lines[3]);
  EXPECT_EQ(attachment["filename"], "output.log");
  EXPECT_EQ(attachment["length"], 10);
}

TEST(Client, EventsCarryReleaseTagsContextsAndScope) {
  std::vector<crash::Event> sent;
  crash::Hub hub(RecordingClient(&sent));
  hub.SetUserEmail("ann@example.com");
  for (int i = 0; i < 40; ++i) {
    hub.AddBreadcrumb({.category = "log", .level = "info", .message = "step " + std::to_string(i)});
  }
  EXPECT_FALSE(hub.CaptureError(errors::Trace(errors::Error("disk full"))).empty());
  ASSERT_EQ(sent.size(), 1u);
  const auto& p = sent[0].payload;
  EXPECT_EQ(p["release"], "1.3.7.810");
  EXPECT_EQ(p["tags"]["component"], "main");
  EXPECT_EQ(p["tags"]["app"], "Nuvrel Network");
  EXPECT_EQ(p["user"]["email"], "ann@example.com");
  EXPECT_EQ(p["contexts"]["os"]["name"], "Linux");
  EXPECT_TRUE(p["contexts"]["os"].contains("kernel_version"));
  EXPECT_TRUE(p["contexts"]["device"].contains("arch"));
  auto crumbs = p["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), crash::kMaxBreadcrumbs);
  EXPECT_EQ(crumbs.back()["message"], "step 39");
  EXPECT_EQ(p["exception"]["values"][0]["value"], "disk full");
  EXPECT_FALSE(p["exception"]["values"][0]["stacktrace"]["frames"].empty());
  EXPECT_EQ(p["event_id"].get<std::string>().size(), 32u);
}

TEST(Client, ClonedScopesStayApart) {
  std::vector<crash::Event> sent;
  crash::Hub hub(RecordingClient(&sent));
  auto request = hub.Clone();
  request->SetRequest({{"url", "/api/x"}});
  request->AddBreadcrumb({.message = "only in the request"});
  hub.CaptureMessage("process");
  request->CaptureMessage("request");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].payload.contains("request"));
  EXPECT_FALSE(sent[0].payload.contains("breadcrumbs"));
  EXPECT_EQ(sent[1].payload["request"]["url"], "/api/x");
  EXPECT_FALSE(sent[1].payload["threads"]["values"][0]["stacktrace"]["frames"].empty());
}

TEST(Client, NoClientNoReport) {
  crash::Hub hub;
  EXPECT_EQ(hub.CaptureMessage("dropped"), "");
  EXPECT_TRUE(hub.Flush(1ms));
}

TEST(SystemInfo, DarwinContextsFromTheSystemTools) {
  testing::TempDir bin;
  auto tool = [&](const std::string& name, const std::string& script) {
    testing::WriteFile(bin / name, "#!/bin/sh\n" + script, true);
  };
  tool("sw_vers", "echo 14.5\n");
  tool("uname", "case $1 in -r) echo 23.5.0;; -m) echo x86_64;; esac\n");
  tool("sysctl",
       "case $2 in kern.osversion) echo 23F79;; machdep.cpu.core_count) echo 8;;"
       " machdep.cpu.brand_string) echo 'Intel(R) Core(TM) i9';; hw.cpufrequency) echo 2400000000;;"
       " *) exit 1;; esac\n");
  testing::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  auto info = crash::ReadSystemInfo(Platform::kDarwin);
  EXPECT_EQ(crash::OsContext(info), nlohmann::json({{"type", "os"},
                                                    {"name", "macOS"},
                                                    {"version", "14.5"},
                                                    {"kernel_version", "23.5.0"},
                                                    {"build", "23F79\n"}}));
  EXPECT_EQ(crash::DeviceContext(info), nlohmann::json({{"arch", "x86_64"},
                                                        {"processor_count", 8},
                                                        {"cpu_description", "Intel(R) Core(TM) i9"},
                                                        {"processor_frequency", 2400.0}}));
  // Without a working sysctl the build and processor keys are absent, the rest stays.
  tool("sysctl", "exit 1\n");
  auto without = crash::ReadSystemInfo(Platform::kDarwin);
  EXPECT_FALSE(crash::OsContext(without).contains("build"));
  EXPECT_EQ(crash::OsContext(without)["version"], "14.5");
  EXPECT_EQ(crash::DeviceContext(without), nlohmann::json({{"arch", "x86_64"}}));
}

TEST(CrashReportMiddleware, ReportsThePanicWithTheRequest) {
  std::vector<crash::Event> sent;
  crash::CurrentHub().BindClient(RecordingClient(&sent));
  Registry registry;
  auto backend = *api::BuildBackend(registry);
  backend->router.Add("GET", "/api/boom", [](api::Context&) -> errors::Status {
    throw std::out_of_range("index 3 out of range");
  });
  auto response =
      backend->router.Dispatch({.method = "GET",
                                .target = "/api/boom?pwd=secret",
                                .headers = {{"Cookie", "session=1"}, {"Accept", "*/*"}}});
  crash::CurrentHub().BindClient(nullptr);
  EXPECT_FALSE(response.written);
  ASSERT_EQ(sent.size(), 1u);
  const auto& p = sent[0].payload;
  EXPECT_EQ(p["level"], "fatal");
  EXPECT_EQ(p["exception"]["values"][0]["value"], "index 3 out of range");
  EXPECT_EQ(p["request"]["url"], "/api/boom");
  EXPECT_EQ(p["request"]["headers"], nlohmann::json({{"Accept", "*/*"}}));
}

// A sink that accepts connections and never answers.
struct SilentServer {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  SilentServer() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 64);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd); }
};

TEST(AsyncTransport, ASilentSinkNeverHoldsTheCallerUp) {
  SilentServer silent;
  auto dsn = *crash::Dsn::Parse("http://key@127.0.0.1:" + std::to_string(silent.port) + "/1");
  crash::AsyncTransport transport(dsn, http::BuildRestClient(), 30, 5s);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(transport.Send({.payload = {{"event_id", "x"}}}));
  auto sending = std::chrono::steady_clock::now() - start;
  EXPECT_LT(sending, 1s);  // a hundred hand-overs, not a hundred sends
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(transport.Flush(300ms));
  auto flushing = std::chrono::steady_clock::now() - start;
  EXPECT_GE(flushing, 300ms);
  EXPECT_LT(flushing, 2s);
}

// A bundle layout around a copy of the fixture program: bin/ and, unless left out, the crash
// monitor in lib/nuvrel-network/, where the application looks for it.
struct FixtureBundle {
  testing::TempDir dir;
  std::filesystem::path program = dir / "bin/varnix_crash_fixture";
  std::filesystem::path monitor = dir / "lib/nuvrel-network/varnix-monitor";
  explicit FixtureBundle(bool with_monitor) {
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(VARNIX_CRASH_FIXTURE, program);
    if (!with_monitor) return;
    std::filesystem::create_directories(monitor.parent_path());
    std::filesystem::copy_file(VARNIX_MONITOR_BIN, monitor);
  }
  // Processes running the bundle's monitor.
  std::vector<int> RunningMonitors() const {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
      if (!ec && exe == monitor) found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
  }
};

// The fixture program against the world's sink.
class CrashReports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new testing::World();
    monitored = new FixtureBundle(true);
  }
  static void TearDownTestSuite() {
    delete monitored;
    delete world;
  }
  // Runs the fixture to its end; standard error is read to its end too, which the monitor holds
  // until it is done.
  static testing::Finished Run(const std::string& mode, const FixtureBundle& bundle = *monitored) {
    auto finished = testing::RunToEnd(bundle.program.string(), {mode},
                                      {"VARNIX_SETTINGS_FILE=" + world->SettingsFile()}, 60s);
    EXPECT_TRUE(bundle.RunningMonitors().empty()) << mode;
    return finished;
  }
  // Events stored since the last call.
  nlohmann::json NewEvents() {
    auto all = world->SinkEvents();
    nlohmann::json fresh = nlohmann::json::array();
    for (size_t i = seen_; i < all.size(); ++i) fresh.push_back(all[i]);
    seen_ = all.size();
    return fresh;
  }
  static nlohmann::json Payload(const nlohmann::json& stored) {
    return stored["items"][0]["payload"];
  }
  // The one crash event among the new ones, checked; its attachment's text.
  std::string CrashReportText() {
    auto events = NewEvents();
    EXPECT_EQ(events.size(), 1u) << events.dump();
    if (events.size() != 1) return "";
    auto payload = Payload(events[0]);
    EXPECT_EQ(payload["message"]["formatted"], "Panic handler capture event");
    EXPECT_EQ(payload["release"], "1.3.7.810");
    EXPECT_EQ(payload["tags"]["component"], "main");
    const auto& attachment = events[0]["items"][1];
    EXPECT_EQ(attachment["filename"], "output.log");
    EXPECT_EQ(attachment["content_type"], "text/plain");
    return attachment["content"].get<std::string>();
  }
  static testing::World* world;
  static FixtureBundle* monitored;
  static size_t seen_;
};
testing::World* CrashReports::world = nullptr;
FixtureBundle* CrashReports::monitored = nullptr;
size_t CrashReports::seen_ = 0;

TEST_F(CrashReports, ACrashedProcessIsReportedWithItsOutput) {
  struct Case {
    const char* mode;
    int status;  // 128 + the signal the process died of
    const char* crash_text;
  } cases[] = {
      {"segv", 128 + SIGSEGV, "fatal error: unexpected signal SIGSEGV"},
      {"abort", 128 + SIGABRT, "fatal error: unexpected signal SIGABRT"},
      {"throw", 128 + SIGABRT, "panic: boom in main"},
  };
  for (const auto& c : cases) {
    auto run = Run(c.mode);
    EXPECT_EQ(run.status, c.status) << c.mode;
    EXPECT_NE(run.out.find(std::string("output of ") + c.mode), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(std::string("fixture ") + c.mode + " started"), std::string::npos);
    EXPECT_NE(run.err.find(c.crash_text), std::string::npos) << run.err;
    auto text = CrashReportText();
    EXPECT_TRUE(text.starts_with(c.crash_text)) << text;
    if (std::string(c.mode) == "segv") {
      EXPECT_NE(text.find("CrashInTheMiddleOfWork"), std::string::npos) << text;
    }
  }
}

TEST_F(CrashReports, NormalEndsSendNothing) {
  struct Case {
    const char* mode;
    int status;
    const char* in_output;
  } cases[] = {
      // a header and then a successful end at once
      {"header-but-fine", 0, "panic: only a message that looks like a crash\n"},
      // a header and then 800 ms more of work: the failure that follows was no crash
      {"header-then-work", 5,
       "panic: only a message that looks like a crash\nfixture still working\n"},
      {"exit3", 3, "fixture exit3 started\n"},
  };
  for (const auto& c : cases) {
    auto run = Run(c.mode);
    EXPECT_EQ(run.status, c.status) << c.mode;
    EXPECT_NE(run.err.find(c.in_output), std::string::npos) << c.mode << ": " << run.err;
  }
  EXPECT_TRUE(NewEvents().empty());
}

// A restarted process gets a monitor of its own, writing where the first one was started to
// write, and its crash is reported once it crashes on its own.
TEST_F(CrashReports, ARestartedProcessIsMonitoredAfresh) {
  auto run = Run("restart-then-segv");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("fixture segv-later still running"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("fatal error: unexpected signal SIGSEGV"), std::string::npos) << run.err;
  EXPECT_TRUE(CrashReportText().starts_with("fatal error: unexpected signal SIGSEGV"));
}

// The desktop's proxy pointing at a core that went with the app: the monitor switches it off
// when the app dies; an app that switched it off, or ended by itself, is left as it was.
TEST_F(CrashReports, TheMonitorSwitchesOffTheProxyOfAnAppThatDied) {
  testing::PrivateSessionBus session;
  auto mode = [] {
    return testing::RunToEnd("/usr/bin/gsettings", {"get", "org.gnome.system.proxy", "mode"}).out;
  };
  struct Case {
    const char* run;
    const char* mode_after;
  } cases[] = {
      {"proxy-on-killed", "'none'\n"},
      {"proxy-on-off-killed", "'manual'\n"},
      {"proxy-on-exit", "'manual'\n"},
  };
  for (const auto& c : cases) {
    testing::RunToEnd("/usr/bin/gsettings", {"set", "org.gnome.system.proxy", "mode", "manual"});
    ASSERT_EQ(mode(), "'manual'\n");
    Run(c.run);
    EXPECT_EQ(mode(), c.mode_after) << c.run;
  }
  EXPECT_TRUE(NewEvents().empty());  // killed, but with no crash text: nothing to report
}

// A monitor that dies takes neither the process nor its standard error with it.
TEST_F(CrashReports, AProcessOutlivesItsMonitor) {
  auto run = Run("outlive-monitor");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("fixture still logging\n"), std::string::npos) << run.err;
  EXPECT_TRUE(NewEvents().empty());
}

// Without the monitor program the process says so once and runs on unmonitored: its crash text
// still reaches its standard error, and nothing is reported.
TEST_F(CrashReports, WithoutTheMonitorProgramTheProcessRunsUnmonitored) {
  FixtureBundle unmonitored(false);
  auto run = Run("segv", unmonitored);
  EXPECT_EQ(run.status, 128 + SIGSEGV);
  const std::string warning = "crash monitor not started, crashes go unreported";
  auto first = run.err.find(warning);
  EXPECT_NE(first, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(warning, first + 1), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("fatal error: unexpected signal SIGSEGV"), std::string::npos) << run.err;
  EXPECT_TRUE(NewEvents().empty());
}

TEST_F(CrashReports, ErrorsCarryBreadcrumbsUserAndContexts) {
  ASSERT_EQ(Run("error").status, 0);
  auto events = NewEvents();
  ASSERT_EQ(events.size(), 1u);
  auto p = Payload(events[0]);
  EXPECT_EQ(p["exception"]["values"][0]["value"], "disk full");
  EXPECT_EQ(p["tags"]["app"], "Nuvrel Network");
  EXPECT_EQ(p["user"]["email"], "ann@example.com");
  EXPECT_EQ(p["contexts"]["os"]["name"], "Linux");
  auto crumbs = p["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0]["message"], "first step");
  EXPECT_EQ(crumbs[1]["level"], "warning");
}

TEST_F(CrashReports, AGuardedTaskFailsAloneAndIsReportedOnce) {
  ASSERT_EQ(Run("guarded").status, 0);
  auto events = NewEvents();
  ASSERT_EQ(events.size(), 2u) << events.dump();
  EXPECT_EQ(Payload(events[0])["exception"]["values"][0]["value"], "task failed");
  EXPECT_EQ(Payload(events[0])["level"], "fatal");
  EXPECT_EQ(Payload(events[1])["message"]["formatted"], "still running");
}

TEST_F(CrashReports, TheSynchronousClientIsBuiltOnce) {
  ASSERT_EQ(Run("sync").status, 0);
  auto events = NewEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Payload(events[0])["tags"]["component"], "first");
}

}  // namespace
}  // namespace varnix
