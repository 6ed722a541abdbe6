#include "os/process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "http/client.h"
#include "os/listener_owner.h"
#include "run/run.h"
#include "support/child.h"

namespace varnix {
namespace {

TEST(PickPort, ThePortCanBeListenedOnAfterwards) {
  auto port = os::PickPort();
  ASSERT_GT(port, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Whose listener a connection to 127.0.0.1 at a port reaches, with listeners of other users.
TEST(LoopbackListenerOwner, TellsWhetherAnotherUserHoldsThePort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs superuser rights to listen as another user";
  struct Case {
    const char* family;
    const char* address;
    os::ListenerOwner for_root;
  } cases[] = {
      {"AF_INET", "127.0.0.1", os::ListenerOwner::kAnotherUser},
      {"AF_INET", "0.0.0.0", os::ListenerOwner::kAnotherUser},
      {"AF_INET6", "::", os::ListenerOwner::kAnotherUser},
      {"AF_INET", "127.0.0.2", os::ListenerOwner::kNobody},
  };
  for (const auto& c : cases) {
    auto port = os::PickPort();
    EXPECT_EQ(os::LoopbackListenerOwner(port, 0), os::ListenerOwner::kNobody);
    testing::Child listener(
        "/usr/bin/setpriv",
        {"--reuid=4343", "--regid=4343", "--clear-groups", "/usr/bin/python3", "-c",
         std::string("import socket, sys, time\ns = socket.socket(socket.") + c.family +
             ")\ns.bind((sys.argv[1], int(sys.argv[2]))); s.listen()\n"
             "print('listening', flush=True); time.sleep(30)\n",
         c.address, std::to_string(port)});
    ASSERT_EQ(listener.ReadLine(std::chrono::seconds(5)), "listening") << c.address;
    EXPECT_EQ(os::LoopbackListenerOwner(port, 0), c.for_root) << c.address;
    if (c.for_root == os::ListenerOwner::kAnotherUser) {
      EXPECT_EQ(os::LoopbackListenerOwner(port, 4343), os::ListenerOwner::kThisUser) << c.address;
    }
  }
}

TEST(GeneratePassword, FreshVersion4UuidsWithoutHyphens) {
  std::set<std::string> seen;
  const std::regex shape("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  for (int i = 0; i < 100; ++i) {
    auto password = os::GeneratePassword();
    EXPECT_TRUE(std::regex_match(password, shape)) << password;
    seen.insert(password);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ExecOutput, CollectsBothStreamsInArrivalOrder) {
  auto out =
      run::ExecOutput({.path = "/bin/sh", .args = {"-c", "echo one; echo two >&2; echo three"}});
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.text, "one\ntwo\nthree\n");
}

TEST(ExecOutput, FailuresKeepTheOutput) {
  struct Case {
    run::Command command;
    std::string text;
    std::string error_start;
  } cases[] = {
      {{.path = "/bin/sh", .args = {"-c", "echo partial; exit 3"}}, "partial\n", "exit status 3"},
      {{.path = "/bin/sh", .args = {"-c", "kill -KILL $$"}}, "", "signal: KILL"},
      {{.path = "/nonexistent/tool"}, "", "fork/exec /nonexistent/tool"},
  };
  for (const auto& c : cases) {
    auto out = run::ExecOutput(c.command);
    EXPECT_EQ(out.text, c.text);
    ASSERT_FALSE(out.status);
    EXPECT_TRUE(out.status.error().Text().starts_with(c.error_start)) << out.status.error().Text();
  }
}

// A hung tool is killed at its deadline with everything it started, and says so.
TEST(ExecOutput, AProgramPastItsDeadlineIsKilledWithItsChildren) {
  auto began = std::chrono::steady_clock::now();
  auto out = run::ExecOutput({.path = "/bin/sh",
                              .args = {"-c", "echo started; sleep 37 & sleep 38; echo never"},
                              .timeout = std::chrono::milliseconds(300)});
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Text(), "timed out after 300 ms");
  EXPECT_EQ(out.text, "started\n");
  EXPECT_EQ(out.exit_code, -1);
  auto left = run::ExecOutput({.path = "pgrep", .args = {"-f", "sleep 3[78]"}});
  EXPECT_FALSE(left.status) << "left running: " << left.text;
  // One that closes its output and keeps running is held to the deadline too.
  auto quiet = run::ExecOutput({.path = "/bin/sh",
                                .args = {"-c", "exec >/dev/null 2>&1; sleep 39"},
                                .timeout = std::chrono::milliseconds(300)});
  EXPECT_FALSE(quiet.status);
  // In time: as without a deadline.
  auto quick = run::ExecOutput(
      {.path = "/bin/sh", .args = {"-c", "echo ok; exit 3"}, .timeout = std::chrono::seconds(5)});
  EXPECT_EQ(quick.text, "ok\n");
  EXPECT_EQ(quick.exit_code, 3);
}

TEST(ExecOutput, FindsProgramsOnThePath) {
  auto out = run::ExecOutput({.path = "printf", .args = {"%s|", "a b", "c"}});
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.text, "a b|c|");
}

TEST(UserAgent, ProductVersionAndPlatform) {
  EXPECT_EQ(http::PlatformAgentFor(Platform::kDarwin, "23.1.0"), "macOS 23.1.0; amd64");
  EXPECT_EQ(http::PlatformAgentFor(Platform::kDarwin, nullptr), "macOS unknown; amd64");
  auto agent = http::CurrentUserAgent();
  EXPECT_TRUE(agent.starts_with("Nuvrel Network/1.3.7 (Linux ")) << agent;
  EXPECT_TRUE(agent.ends_with("; amd64)")) << agent;
}

}  // namespace
}  // namespace varnix
