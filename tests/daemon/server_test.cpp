// The daemon's socket API served for real on a socket of the test's own, with a stand-in core.
#include "daemon/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "daemon/live_daemon.h"
#include "http/client.h"
#include "run/run.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace varnix::daemon {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LiveDaemon;
using testing::ReadFile;
using testing::RecordingBlocker;
using testing::TempDir;
using testing::WriteFile;

// Signal 0 delivers nothing and only asks whether the pid can be signalled. On Linux an exited
// child that nobody has reaped still counts as alive here, so a test that waits for !Alive also
// waits for the core to be reaped.
bool Alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// Each test gets its own folder, daemon and socket, plus a sleeping child that plays the app whose
// pid a start names. Requests go through Send over the real socket. DNS blocking goes to a
// recording blocker, so its calls are compared as text.
class DaemonApi : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(); }
  void TearDown() override {
    // The fixture shares ownership of the blocker, so its calls can still be read below after the
    // daemon is gone.
    daemon.reset();
    // When a core was started, the app's watcher finishes before the test ends: it ends by
    // switching DNS blocking off.
    app.Signal(SIGKILL);
    app.Wait(5s);
    // There is nothing to wait for when no blocker call was made. A blocker set to fail is let
    // through as well, because its calls need not end in "stop".
    Eventually([&] {
      auto calls = blocker->Calls();
      return blocker->fail || calls.empty() || calls.back() == "stop";
    });
  }

  // The script relies on the argument order -m, -d, folder: "$3" is the config folder, where it
  // leaves args. The exec keeps the shell's pid, so the process that was started is the one that
  // sleeps. Sleeping 61 rather than the app's 60 lets CorePid tell core and app apart.
  void StartServer() {
    // The stand-in core notes its arguments, prints a line, and runs until killed.
    WriteFile(dir / "clash",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$3/args\"\necho core started\nexec sleep 61\n",
              true);
    daemon = std::make_unique<LiveDaemon>(dir.path(), (dir / "clash").string());
    socket = daemon->socket();
    blocker = daemon->blocker();
  }

  // The connection goes to the unix socket, so the host in the URL does not choose the server. A
  // request that gets no answer is recorded as a test failure and yields a default Response, which
  // lets the caller's own comparisons run on without touching an error value.
  http::Response Send(std::string method, std::string path, std::string body = "",
                      http::Headers headers = {{"Content-Type", "application/json"}}) {
    http::Client client({.unix_socket = socket});
    auto response = client.Do(
        {.method = method, .url = "http://localhost" + path, .headers = headers, .body = body});
    EXPECT_TRUE(response) << response.error().Text();
    return response ? *response : http::Response{};
  }

  // Describes a run the daemon accepts: BinaryPath is the very path StartServer handed to the
  // daemon, and another existing binary is answered with 403. The default profile has no
  // controller keys, so whatever the written file has beyond it comes from the daemon.
  daemonapi::ClashData Run(std::uint16_t port, pid_t app_pid,
                           std::string profile = "mixed-port: 0\n") {
    return {.BinaryPath = (dir / "clash").string(),
            .ConfigDir = dir.path().string(),
            .ConfigFile = (dir / "config.yaml").string(),
            .LogFile = (dir / "core.log").string(),
            .Process = app_pid,
            .Profile = std::move(profile),
            .ManagementPort = port,
            .ManagementPassword = "s3cret"};
  }

  // The profile as the daemon writes it: the run's controller in place of any the text has.
  static std::string WithController(const std::string& profile, std::uint16_t port) {
    return profile + "external-controller: 127.0.0.1:" + std::to_string(port) +
           "\nsecret: \"s3cret\"\n";
  }

  // The -P option limits the match to direct children of this test process, so sleeping cores of
  // other test runs are not found. When pgrep finds nothing it exits with a failure and the result
  // is -1. With several matches stoi stops at the first line end and gives the first pid listed.
  pid_t CorePid() {
    auto out = run::ExecOutput(
        {.path = "pgrep", .args = {"-f", "sleep 61", "-P", std::to_string(::getpid())}});
    return out.status ? std::stoi(out.text) : -1;
  }
  // The core of a run just started: its exec may still be under way when the start is answered.
  pid_t StartedCorePid() {
    pid_t pid = -1;
    // The assignment inside the condition keeps the pid of the last poll, so after a timeout the
    // caller gets -1.
    EXPECT_TRUE(Eventually([&] { return (pid = CorePid()) > 0; })) << "no core runs";
    return pid;
  }

  // Declared first and so destroyed last, after the daemon and the app, since the daemon's binary,
  // profile and log are in this folder.
  TempDir dir;
  std::unique_ptr<LiveDaemon> daemon;
  std::shared_ptr<RecordingBlocker> blocker;
  std::string socket;
  // It sleeps longer than the 30 seconds of the churn test, so the app does not end by itself in
  // the middle of a run.
  testing::Child app{"/bin/sleep", {"60"}};
};

TEST_F(DaemonApi, VersionAndEmptyStatus) {
  auto version = Send("GET", "/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, R"({"data":{"version":3}})");
  auto status = Send("GET", "/clash/");
  EXPECT_EQ(status.status, 400);
  EXPECT_EQ(status.body, R"({"error":"clash not executed"})");
  // Stopping when nothing runs is a success, so a client need not ask for the status first.
  EXPECT_EQ(Send("DELETE", "/clash/").status, 204);
  // The route is the path with its trailing slash; without it the request is not found rather than
  // redirected.
  EXPECT_EQ(Send("POST", "/clash").status, 404);
  // perms::all is mode 0777, so the socket's file mode keeps no local user from connecting.
  EXPECT_EQ(std::filesystem::status(socket).permissions(), std::filesystem::perms::all);
}

TEST_F(DaemonApi, StartStatusAndStop) {
  auto body = nlohmann::json(Run(9090, app.pid())).dump();
  auto started = Send("POST", "/clash/", body);
  ASSERT_EQ(started.status, 204) << started.body;
  EXPECT_EQ(ReadFile(dir / "config.yaml"), WithController("mixed-port: 0\n", 9090));
  // The script writes args before it prints its line, so once the log holds that line the args
  // file compared below is complete.
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir / "core.log") == "core started\n"; }));
  // The controller's address and secret are in the profile only: a command line is public.
  EXPECT_EQ(ReadFile(dir / "args"),
            "-m\n-d\n" + dir.path().string() + "\n-f\n" + (dir / "config.yaml").string() + "\n");
  // The status hands back the run as it was sent, so its data parses to a ClashData equal to the
  // one in the request.
  auto status = Send("GET", "/clash/");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(nlohmann::json::parse(status.body)["data"].get<daemonapi::ClashData>(),
            Run(9090, app.pid()));

  pid_t first = StartedCorePid();
  // The check matters for more than a clear message: kill with pid -1 addresses all processes the
  // caller may signal, so Alive(-1) would not describe a core.
  ASSERT_GT(first, 0);
  // There is no stop before this start. A start while a core runs replaces it: the answer is 204,
  // the old core ends, and the status shows port 9191.
  ASSERT_EQ(
      Send("POST", "/clash/", nlohmann::json(Run(9191, app.pid(), "second: 1\n")).dump()).status,
      204);
  EXPECT_TRUE(Eventually([&] { return !Alive(first); }));
  EXPECT_EQ(nlohmann::json::parse(Send("GET", "/clash/").body)["data"]["management_port"], 9191);
  // The superseded run's exit leaves the new run's profile and record alone.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ReadFile(dir / "config.yaml"), WithController("second: 1\n", 9191));
  EXPECT_EQ(Send("GET", "/clash/").status, 200);

  pid_t second = StartedCorePid();
  EXPECT_EQ(Send("DELETE", "/clash/").status, 204);
  EXPECT_TRUE(Eventually([&] { return !Alive(second); }));
  // A stop asked for over the API removes the profile. When the app goes away instead, the file
  // stays, as TheAppGoingAwayEndsTheCoreAndDnsBlocking checks.
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(dir / "config.yaml"); }));
  EXPECT_EQ(Send("GET", "/clash/").status, 400);
  // Neither replacing nor stopping a run touches DNS blocking; switching it off belongs to the end
  // of the app.
  EXPECT_TRUE(blocker->Calls().empty());
}

TEST_F(DaemonApi, AnEmptyProfileRunsTheFileThatIsThereWithTheRunsController) {
  WriteFile(dir / "config.yaml",
            "kept: true\nsecret: old\nexternal-controller:\n  127.0.0.1:1\nrules: []\n");
  ASSERT_EQ(Send("POST", "/clash/", nlohmann::json(Run(9090, app.pid(), "")).dump()).status, 204);
  // The old external-controller has its value on the following line, so the key and that line both
  // have to go, and so does the old secret. Of the five lines, kept and rules remain in their
  // order, and the run's own two lines come after them.
  EXPECT_EQ(ReadFile(dir / "config.yaml"), WithController("kept: true\nrules: []\n", 9090));
}

TEST_F(DaemonApi, TheAppGoingAwayEndsTheCoreAndDnsBlocking) {
  ASSERT_EQ(Send("POST", "/clash/", nlohmann::json(Run(9090, app.pid())).dump()).status, 204);
  pid_t core = StartedCorePid();
  app.Signal(SIGKILL);
  // Killing is not enough: the app's pid exists until its parent, this test, has waited for it.
  app.Wait(5s);
  EXPECT_TRUE(Eventually([&] { return !Alive(core); }));
  // Exactly one stop is expected although this app never switched blocking on. The core, the
  // blocker and the status are polled separately, so the test fixes no order between them.
  EXPECT_TRUE(Eventually([&] { return blocker->Calls() == std::vector<std::string>{"stop"}; }));
  EXPECT_TRUE(Eventually([&] { return Send("GET", "/clash/").status == 400; }));
  EXPECT_TRUE(std::filesystem::exists(dir / "config.yaml"));
}

TEST_F(DaemonApi, BadStartsChangeNothing) {
  // The status tells the causes apart: 400 for a body that is not the expected JSON or for a port
  // or profile that is not accepted, 403 for a binary that exists but is not this service's core,
  // and 500 for one that cannot be opened. A valid body sent as text/plain is a 400 too.
  struct Case {
    std::string body;
    http::Headers headers;
    int status;
    // Compared as a prefix because the answer about the YAML profile goes on after the part given
    // here; the other answers are written out whole.
    std::string answer_start;
  } cases[] = {
      {"not json", {{"Content-Type", "application/json"}}, 400, R"({"error":"request error"})"},
      {nlohmann::json(Run(9090, app.pid())).dump(),
       {{"Content-Type", "text/plain"}},
       400,
       R"({"error":"request error"})"},
      {R"({"management_port":"high"})",
       {{"Content-Type", "application/json"}},
       400,
       R"({"error":"request error"})"},
      {R"({"bin_path":"/nonexistent/clash","management_port":9090})",
       {{"Content-Type", "application/json"}},
       500,
       R"({"error":"open /nonexistent/clash: no such file or directory"})"},
      {R"({"bin_path":"/bin/sleep","management_port":9090})",
       {{"Content-Type", "application/json"}},
       403,
       R"({"error":"/bin/sleep is not the core of this service"})"},
      // A port only the system's services may take.
      {nlohmann::json(Run(80, app.pid())).dump(),
       {{"Content-Type", "application/json"}},
       400,
       R"({"error":"the controller's port must be 1024 or above"})"},
      // A profile the daemon cannot give the run's controller without building a document.
      {nlohmann::json(Run(9090, app.pid(), "{mixed-port: 0}")).dump(),
       {{"Content-Type", "application/json"}},
       400,
       R"({"error":"the profile must be one YAML mapping in block style)"},
      {R"("just a string")",
       {{"Content-Type", "application/json"}},
       400,
       R"({"error":"request error"})"},
      {"[1]", {{"Content-Type", "application/json"}}, 400, R"({"error":"request error"})"},
  };
  for (const auto& c : cases) {
    auto response = Send("POST", "/clash/", c.body, c.headers);
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_TRUE(response.body.starts_with(c.answer_start)) << response.body;
    // Asked after each case, so a refused start that still left a run on record shows up beside
    // its cause.
    EXPECT_EQ(Send("GET", "/clash/").status, 400);
  }
  // The cases built with Run name this log file, so its absence shows they were refused before the
  // log was opened.
  EXPECT_FALSE(std::filesystem::exists(dir / "core.log"));
}

TEST_F(DaemonApi, DnsBlocking) {
  EXPECT_EQ(Send("PUT", "/dnsblock/").status, 204);
  EXPECT_EQ(Send("DELETE", "/dnsblock/").status, 204);
  // From here on the blocker reports an error, yet it still notes the call. That is why the list
  // below has a second start after the stop.
  blocker->fail = true;
  auto failed = Send("PUT", "/dnsblock/");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"cannot list the network services"})");
  EXPECT_EQ(blocker->Calls(), (std::vector<std::string>{"start nuvrelnetwork-tunnel", "stop",
                                                        "start nuvrelnetwork-tunnel"}));
}

TEST_F(DaemonApi, PollingWhileStartsAndStopsChurn) {
  std::atomic<bool> done = false;
  std::atomic<int> failures = 0, polls = 0;
  std::vector<std::thread> pollers;
  for (int i = 0; i < 8; ++i) {
    pollers.emplace_back([&] {
      // Each poller keeps one client for all its polls. The timeout turns a request that hangs
      // into a counted failure instead of a test that never ends.
      http::Client client({.timeout = 10s, .unix_socket = socket});
      while (!done) {
        auto answer = client.Do({.url = "http://localhost/clash/"});
        // A poll may fall within a run or between two, so 200 and 400 are both right; another
        // status or no answer is a failure.
        if (!answer || (answer->status != 200 && answer->status != 400)) ++failures;
        ++polls;
      }
    });
  }
  auto until = std::chrono::steady_clock::now() + 30s;
  // A new port for each start makes it a run of its own. The ports divisible by 3 are followed by
  // a stop, so 10002 is started and stopped, while 10000 and 10001 are each replaced by the next
  // start with their core still running. Both ways of ending a core are mixed this way.
  for (std::uint16_t port = 10000; std::chrono::steady_clock::now() < until; ++port) {
    if (Send("POST", "/clash/", nlohmann::json(Run(port, app.pid())).dump()).status != 204)
      ++failures;
    if (port % 3 == 0 && Send("DELETE", "/clash/").status != 204) ++failures;
  }
  // Has to come before the joins, since the pollers loop until they see it.
  done = true;
  for (auto& poller : pollers) poller.join();
  EXPECT_EQ(failures, 0);
  // Guards the test itself: with few polls, zero failures would say little about requests
  // overlapping with starts and stops.
  EXPECT_GT(polls, 1000);
  // The last start may not have been followed by a stop, so its core is ended here before the
  // check that none is left.
  EXPECT_EQ(Send("DELETE", "/clash/").status, 204);
  EXPECT_TRUE(Eventually([&] { return CorePid() < 0; }));  // no core left behind
}

// An app is watched while it runs the core, or while DNS blocking it switched on stays on.
TEST_F(DaemonApi, AnAppIsWatchedOnlyWhileItsRunOrItsDnsBlockingLasts) {
  testing::Child blocking_app{"/bin/sleep", {"60"}};
  ASSERT_EQ(Send("POST", "/clash/", nlohmann::json(Run(9090, app.pid())).dump()).status, 204);
  pid_t first = StartedCorePid();
  // Another app's run replaces the first; the first app's end then changes nothing.
  ASSERT_EQ(Send("POST", "/clash/", nlohmann::json(Run(9091, blocking_app.pid())).dump()).status,
            204);
  EXPECT_TRUE(Eventually([&] { return !Alive(first); }));
  app.Signal(SIGKILL);
  app.Wait(5s);
  // That nothing happens cannot be polled for, so a fixed pause gives a watcher still tied to the
  // first app time to act before the calls are checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(blocker->Calls().empty());
  // The second app switches DNS blocking on and stops its core: its end still switches it off.
  ASSERT_EQ(Send("PUT", "/dnsblock/").status, 204);
  // The core is stopped while blocking is still on, so from here the blocking alone is the reason
  // to watch the second app.
  ASSERT_EQ(Send("DELETE", "/clash/").status, 204);
  blocking_app.Signal(SIGKILL);
  blocking_app.Wait(5s);
  EXPECT_TRUE(Eventually([&] {
    return blocker->Calls() == std::vector<std::string>{"start nuvrelnetwork-tunnel", "stop"};
  }));
}

// A launcher whose checks wait until the test lets them go on.
class HeldLauncher final : public CoreLauncher {
 public:
  // Runs on the thread of the start and holds it there. Once released_ is set it stays set, so a
  // later start passes straight through. The launch step returned here fails on purpose, so no
  // process is created.
  errors::Result<CoreStart> Prepare(const daemonapi::ClashData&, const Requester&) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return [](int) -> errors::Result<pid_t> { return errors::Fail("no core in this test"); };
  }
  // waiting_ counts arrivals and does not go down, so this waits for a total number of Prepare
  // calls, not for the number held at the moment.
  void WaitFor(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  // Two conditions share this variable, enough arrivals and the release, so both sides use
  // notify_all: notify_one could wake a thread whose condition is still false.
  std::condition_variable changed_;
  int waiting_ = 0;
  bool released_ = false;
};

TEST(ClashMangerLimits, AUserHasAtMostTwoStartsUnderWay) {
  TempDir dir;
  auto launcher = std::make_shared<HeldLauncher>();
  auto manager = std::make_shared<ClashManger>(std::make_shared<RecordingBlocker>(), launcher);
  daemonapi::ClashData data{.BinaryPath = "/bin/true",
                            .ConfigDir = dir.path().string(),
                            .ConfigFile = (dir / "config.yaml").string(),
                            .LogFile = (dir / "core.log").string(),
                            .Process = ::getpid(),
                            .Profile = "mode: rule\n",
                            .ManagementPort = 9090,
                            .ManagementPassword = "s3cret"};
  const Requester me{::getuid(), ::getgid()};
  std::vector<std::thread> starts;
  // Each start needs its own thread because Prepare blocks it. data, me and manager are captured
  // by reference and have to outlive the joins below.
  for (int i = 0; i < 2; ++i) starts.emplace_back([&] { (void)manager->Start(data, me); });
  // Both starts must be under way before the third is tried. Otherwise the third could take one of
  // the two places and block this thread in Prepare, with nobody left to call Release.
  launcher->WaitFor(2);
  auto third = manager->Start(data, me);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().HttpStatus(), 429);
  launcher->Release();
  for (auto& start : starts) start.join();
  // Once they are done, the user may start again.
  auto again = manager->Start(data, me);
  ASSERT_FALSE(again);
  // The launcher's own message, not a 429, shows that this start got as far as launching. The two
  // places were given back even though the starts that held them failed.
  EXPECT_EQ(again.error().Text(), "no core in this test");
}

TEST(WaitPid, EndsWithTheProcessAndRefusesStrangers) {
  testing::Child short_lived("/bin/sleep", {"0.2"});
  auto start = std::chrono::steady_clock::now();
  // Reaping runs beside the wait: an ended child keeps its pid until its parent collects it, so
  // WaitPid could go on seeing the process if the reaping came after it.
  std::thread reaper([&] { short_lived.Wait(5s); });
  EXPECT_TRUE(ClashManger::WaitPid(short_lived.pid()));
  reaper.join();
  // The child sleeps 200 ms, but the clock starts after it does, so the bound leaves 50 ms of
  // slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  // A pid without a process is an error, not an end already reached. The test counts on 999999
  // being unused.
  auto missing = ClashManger::WaitPid(999999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("wait pid new process")) << missing.error().Text();
}

TEST(OpenAsUser, FilesAreWrittenWithTheRequestersRights) {
  // Only a privileged process can take on another user's ids, which the calls below need.
  if (::geteuid() != 0) GTEST_SKIP() << "needs superuser rights";
  TempDir dir;
  const Requester nobody{65534, 65534};
  ::chmod(dir.path().c_str(), 0755);
  // With mode 0755 the requester can enter the folder but not create a file in it, while the
  // test's own user could. The refusal therefore shows whose rights were used.
  auto refused = OpenAsUser((dir / "root-only").string(), O_WRONLY | O_CREAT, 0644, nobody);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("permission denied"), std::string::npos);
  std::filesystem::create_directory(dir / "theirs");
  ::chown((dir / "theirs").c_str(), 65534, 65534);
  auto opened =
      OpenAsUser((dir / "theirs/core.log").string(), O_WRONLY | O_CREAT | O_TRUNC, 0666, nobody);
  ASSERT_TRUE(opened) << opened.error().Text();
  struct stat st {};
  ::fstat(*opened, &st);
  ::close(*opened);
  // Asked of the open descriptor: the new file belongs to the requester, so it was created with
  // their rights and not by the superuser on their behalf.
  EXPECT_EQ(st.st_uid, 65534u);
}

}  // namespace
}  // namespace varnix::daemon
