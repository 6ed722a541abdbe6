// The app's daemon client against the real daemon server on a socket of the test's own.
#include "servicemode/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "api/backend.h"
#include "api/http_server.h"
#include "daemon/live_daemon.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace varnix::servicemode {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteFile;

// The daemon's server, trusting this test program, on a temporary socket.
struct Daemon {
  // Members are built in this order and destroyed in reverse, so the folder exists before the
  // server takes its path and is removed only after the server is gone.
  TempDir dir;
  testing::LiveDaemon server{dir.path()};
  std::string socket = server.socket();
};

// One client goes through its calls on one daemon, so order matters: the idle state is checked
// first, then refused starts, then a stop, and last the DNS block with a failure switched on.
TEST(ServiceClient, AgainstTheDaemon) {
  Daemon daemon;
  auto client = NewServiceClient(daemon.socket, "/nonexistent/orvald");
  EXPECT_EQ(client->Version(), 3u);
  EXPECT_EQ(client->Running(), false);
  auto data = client->Data();
  ASSERT_TRUE(data);
  // Nothing has been started yet, so the daemon's answer must equal a default-built ClashData.
  EXPECT_EQ(*data, ClashData{});
  // A refused start is an error with the daemon's reason, at once (this daemon has no core).
  struct Refused {
    ClashData data;
    std::string error;
  } refused[] = {
      {{.BinaryPath = "/nonexistent/clash", .ManagementPort = 9090},
       "start clash: open: no such file or directory"},
      {{.ManagementPort = 80}, "start clash: the controller's port must be 1024 or above"},
  };
  // The second case leaves BinaryPath unset and still gets the message about the port, so that
  // complaint comes ahead of one about the binary.
  for (const auto& c : refused) {
    auto started = client->Start(c.data);
    ASSERT_FALSE(started) << c.error;
    EXPECT_EQ(started.error().Text(), c.error);
  }
  // Both starts were refused, so this also shows that stopping with nothing running counts as
  // success.
  EXPECT_TRUE(client->Stop());
  // The server lives in this process, so the test can make its blocker fail directly. The daemon's
  // reason must come through with no "enable dns block: " in front, and disabling must still
  // succeed while the flag is set.
  daemon.server.blocker()->fail = true;
  auto blocked = client->EnableDnsBlock();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Text(), "cannot list the network services");
  EXPECT_TRUE(client->DisableDnsBlock());
}

TEST(ServiceClient, NoDaemonGivesTransportErrors) {
  TempDir dir;
  auto client = NewServiceClient((dir / "missing.sock").string(), "/nonexistent/orvald");
  // Generic because the results hold different value types. A call that wrongly succeeds becomes
  // "no error", which starts with none of the prefixes below and so fails the check.
  auto text = [](const auto& result) {
    return result ? std::string("no error") : result.error().Text();
  };
  std::pair<std::string, const char*> cases[] = {
      {text(client->Version()), "get clash version: "},
      {text(client->Running()), "check service running: "},
      {text(client->Data()), "get clash info: "},
      {text(client->Start({})), "start clash: "},
      {text(client->Stop()), "stop clash: "},
      {text(client->EnableDnsBlock()), "enable dns block: "},
      {text(client->DisableDnsBlock()), "disable dns block: "},
  };
  for (const auto& [error, prefix] : cases) EXPECT_TRUE(error.starts_with(prefix)) << error;
}

// The real daemon reports 3, so 2 and 4 sit on either side of it: a newer daemon is refused just
// as an older one is.
TEST(ServiceClient, OtherProtocolVersionsAreRefused) {
  for (int version : {2, 4}) {
    TempDir dir;
    auto path = (dir / "old.sock").string();
    auto server = *api::HttpServer::ListenUnix(path, [version](api::Request) {
      // For version 2 the body is {"data":{"version":2}}, well formed and with status 200, so only
      // the number can cause the refusal.
      return api::Response{.status = 200,
                           .body = nlohmann::json{{"data", {{"version", version}}}}.dump(),
                           .written = true};
    });
    std::thread serving([&] { server->Serve(); });
    auto answer = NewServiceClient(path, "")->Version();
    // The server is stopped and the thread joined before the assertions: a failed ASSERT returns
    // from the test, and destroying a thread that is still joinable ends the whole program.
    server->Stop();
    serving.join();
    ASSERT_FALSE(answer) << version;
    EXPECT_EQ(answer.error().Text(), "version mismatch");
  }
}

// A stand-in daemon of the superuser's answering every request with `answer`, repeated `times`
// times (a body longer than any real answer).
class FakeDaemon {
 public:
  FakeDaemon(std::string answer, int times = 1) : path_((dir_ / "fake.sock").string()) {
    // The handler copies both arguments because it is called after the constructor has returned.
    server_ = *api::HttpServer::ListenUnix(path_, [answer, times](api::Request) {
      std::string body;
      for (int i = 0; i < times; ++i) body += answer;
      return api::Response{.status = 200, .body = body, .written = true};
    });
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~FakeDaemon() {
    // Stop makes Serve return so that the join can finish. Both must happen before the members go,
    // as the thread reaches server_ through this object.
    server_->Stop();
    serving_.join();
  }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
  std::unique_ptr<api::HttpServer> server_;
  std::thread serving_;
};

TEST(ServiceClient, AnswersOfTheWrongShapeAreErrorsNotCrashes) {
  struct Case {
    // Each body comes with status 200, so the client has to judge the content itself. The 3.5 case
    // makes sure a fraction is not cut down to 3 and accepted.
    std::string body;
    // The last case sends 16 times 1,048,576 bytes, 16,777,216 in all and twice the limit of
    // 8,388,608 named in its error.
    int times;
    std::string version_error;
  } cases[] = {
      {R"({"data":{"version":"x"}})", 1, "version mismatch"},
      {R"({"data":{"version":3.5}})", 1, "version mismatch"},
      {R"({"data":"x"})", 1, "version mismatch"},
      {"not json at all", 1, "version mismatch"},
      {std::string(1 << 20, 'x'), 16, "answer body longer than 8388608 bytes"},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon(c.body, c.times);
    auto client = NewServiceClient(daemon.path(), "");
    auto version = client->Version();
    // Only the first 40 characters are printed, to keep the 1 MiB body out of the test log.
    ASSERT_FALSE(version) << c.body.substr(0, 40);
    EXPECT_NE(version.error().Text().find(c.version_error), std::string::npos)
        << version.error().Text();
    auto data = client->Data();
    // Data may fail or succeed on these answers, but a success must hold nothing taken from the
    // malformed body.
    if (data) {
      EXPECT_EQ(*data, ClashData{});
    }
  }
}

// Whoever holds the socket other than the superuser hears nothing: not the profile, not the
// controller's secret.
TEST(ServiceClient, OnlyASuperusersDaemonIsTalkedTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs superuser rights to act as another user";
  // mkdtemp creates the folder with mode 0700, so it is opened up for uid 65534 to be able to bind
  // a socket inside it.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  auto socket = (dir / "taken.sock").string();
  // The impostor accepts one connection and reports how many bytes it got. A closed connection and
  // two seconds of silence both count as 0.
  testing::Child impostor(
      "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
       "import socket, sys\n"
       "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen()\n"
       "print('listening', flush=True)\n"
       "c, _ = s.accept(); c.settimeout(2)\n"
       "try: data = c.recv(65536)\n"
       "except socket.timeout: data = b''\n"
       "print('received', len(data), 'bytes', flush=True)\n",
       socket});
  // The line is printed after listen(), so the client cannot arrive before the socket is ready.
  ASSERT_EQ(impostor.ReadLine(10s), "listening");
  auto client = NewServiceClient(socket, "");
  auto started = client->Start({.Profile = "secret profile", .ManagementPassword = "s3cret"});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().Text().find("held by uid 65534"), std::string::npos)
      << started.error().Text();
  // The script prints this only after accept() returns, so it proves that the client did connect
  // and then sent nothing.
  EXPECT_EQ(impostor.ReadLine(10s), "received 0 bytes");
}

TEST(ServiceModeRoutes, VersionAndInstall) {
  TempDir bin;
  WriteFile(bin / "pkexec", "#!/bin/sh\nexec \"$@\"\n", true);
  WriteFile(bin / "orvald", "#!/bin/sh\necho \"$1\" > \"$(dirname \"$0\")/installed\"\n", true);
  testing::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  Daemon daemon;
  for (bool reachable : {true, false}) {
    Registry registry;
    // The second round uses a socket path that nobody created, which must turn the version request
    // into a 400.
    auto socket = reachable ? daemon.socket : (bin / "none.sock").string();
    registry.Provide<Service>([&](Registry&) -> errors::Result<std::shared_ptr<Service>> {
      return NewServiceClient(socket, (bin / "orvald").string());
    });
    registry.Provide<api::Backend>(&api::BuildBackend);
    BuildServiceModeRoute(registry);
    auto& router = (*registry.Invoke<api::Backend>())->router;
    auto version = router.Dispatch({.method = "GET", .target = "/api/service-mode/version"});
    EXPECT_EQ(version.status, reachable ? 200 : 400);
    if (!reachable) continue;
    EXPECT_EQ(version.body, R"({"data":3})");
    auto install = router.Dispatch({.method = "POST", .target = "/api/service-mode/"});
    EXPECT_EQ(install.status, 204) << install.body;
    EXPECT_EQ(testing::ReadFile(bin / "installed"), "install\n");
  }
}

TEST(Exist, NeedsTheJobFileAndTheServiceManager) {
  struct Case {
    Platform platform;
    const char* job_file;
    const char* tool;
    const char* tool_script;
    // The cases show that neither half is enough: a job file with a failing tool, or a tool that
    // answers without a job file, gives false. On macOS a successful listing that names another
    // job is false too.
    bool file;
    bool want;
  } cases[] = {
      {Platform::kDarwin, "Library/LaunchDaemons/com.nuvrelnetwork.daemon.plist", "launchctl",
       "echo 'com.nuvrelnetwork.daemon = {'", true, true},
      {Platform::kDarwin, "Library/LaunchDaemons/com.nuvrelnetwork.daemon.plist", "launchctl",
       "echo 'com.other.daemon = {'", true, false},
      {Platform::kDarwin, "Library/LaunchDaemons/com.nuvrelnetwork.daemon.plist", "launchctl",
       "exit 1", true, false},
      {Platform::kDarwin, "Library/LaunchDaemons/com.nuvrelnetwork.daemon.plist", "launchctl",
       "echo com.nuvrelnetwork.daemon", false, false},
      {Platform::kLinux, "etc/systemd/system/com.nuvrelnetwork.daemon.service", "systemctl",
       "echo 'com.nuvrelnetwork.daemon.service enabled enabled'", true, true},
      {Platform::kLinux, "etc/systemd/system/com.nuvrelnetwork.daemon.service", "systemctl",
       "exit 1", true, false},
  };
  for (const auto& c : cases) {
    // New folders for each case keep a job file or tool from carrying over into the next.
    TempDir root, bin;
    if (c.file) WriteFile(root / c.job_file, "job");
    WriteFile(bin / c.tool, std::string("#!/bin/sh\n") + c.tool_script + "\n", true);
    testing::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    // The job paths have no leading slash, so the root is passed with one at its end.
    EXPECT_EQ(Exist(c.platform, root.path().string() + "/"), c.want)
        << c.tool << " " << c.tool_script;
  }
}

}  // namespace
}  // namespace varnix::servicemode
