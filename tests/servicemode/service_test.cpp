// The app's daemon client against the real daemon server on a socket of the test's own.
#include "servicemode/service.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/backend.h"
#include "api/http_server.h"
#include "daemon/live_daemon.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace varnix::servicemode {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteFile;

// The daemon's server, trusting this test program, on a temporary socket.
struct Daemon {
  TempDir dir;
  testing::LiveDaemon server{dir.path()};
  std::string socket = server.socket();
};

TEST(ServiceClient, AgainstTheDaemon) {
  Daemon daemon;
  auto client = NewServiceClient(daemon.socket, "/nonexistent/orvald");
  EXPECT_EQ(client->Version(), 3u);
  EXPECT_EQ(client->Running(), false);
  auto data = client->Data();
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, ClashData{});
  {
    // A refused start shows up later, when the core never answers; the log says why.
    testing::LogCapture log;
    EXPECT_TRUE(client->Start({.BinaryPath = "/nonexistent/clash"}));
    EXPECT_NE(log.All().find("start clash: the daemon answered 500: "), std::string::npos)
        << log.All();
  }
  EXPECT_TRUE(client->Stop());
  daemon.server.blocker()->fail = true;
  auto blocked = client->EnableDnsBlock();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Text(), "cannot list the network services");
  EXPECT_TRUE(client->DisableDnsBlock());
}

TEST(ServiceClient, NoDaemonGivesTransportErrors) {
  TempDir dir;
  auto client = NewServiceClient((dir / "missing.sock").string(), "/nonexistent/orvald");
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

TEST(ServiceClient, OtherProtocolVersionsAreRefused) {
  for (int version : {2, 4}) {
    TempDir dir;
    auto path = (dir / "old.sock").string();
    auto server = *api::HttpServer::ListenUnix(path, [version](api::Request) {
      return api::Response{.status = 200,
                           .body = nlohmann::json{{"data", {{"version", version}}}}.dump(),
                           .written = true};
    });
    std::thread serving([&] { server->Serve(); });
    auto answer = NewServiceClient(path, "")->Version();
    server->Stop();
    serving.join();
    ASSERT_FALSE(answer) << version;
    EXPECT_EQ(answer.error().Text(), "version mismatch");
  }
}

TEST(ServiceModeRoutes, VersionAndInstall) {
  TempDir bin;
  WriteFile(bin / "pkexec", "#!/bin/sh\nexec \"$@\"\n", true);
  WriteFile(bin / "orvald", "#!/bin/sh\necho \"$1\" > \"$(dirname \"$0\")/installed\"\n", true);
  testing::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  Daemon daemon;
  for (bool reachable : {true, false}) {
    Registry registry;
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
    TempDir root, bin;
    if (c.file) WriteFile(root / c.job_file, "job");
    WriteFile(bin / c.tool, std::string("#!/bin/sh\n") + c.tool_script + "\n", true);
    testing::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    EXPECT_EQ(Exist(c.platform, root.path().string() + "/"), c.want)
        << c.tool << " " << c.tool_script;
  }
}

}  // namespace
}  // namespace varnix::servicemode
