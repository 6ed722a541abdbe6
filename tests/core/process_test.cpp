#include "os/process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "http/client.h"
#include "run/run.h"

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
