// The platform answer: the kernel release's first field, the platform's name and architecture.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/backend.h"
#include "platform/platform_info.h"
#include "platform/routes.h"
#include "run/run.h"
#include "text/text.h"

namespace varnix::platform {
namespace {

// PlatformAnswer is checked on fixed release strings first; then the platform route is dispatched
// in-process and compared with what uname prints on this machine.
std::string Uname(const char* option) {
  return text::TrimSpace(run::ExecOutput({.path = "uname", .args = {option}}).text);
}

TEST(PlatformAnswer, TheKernelMajorNumber) {
  EXPECT_EQ(*PlatformAnswer(Platform::kDarwin, "23.1.0"),
            nlohmann::json({{"platform", "darwin"}, {"arch", "amd64"}, {"sysVersion", 23}}));
  EXPECT_EQ(*PlatformAnswer(Platform::kLinux, "6.1.0-18-amd64"),
            nlohmann::json({{"platform", "linux"}, {"arch", BuildArch()}, {"sysVersion", 6}}));
  EXPECT_EQ((*PlatformAnswer(Platform::kLinux, "5"))["sysVersion"], 5);
  // The first field has to be a number as a whole: 6a.1 is not read as 6, and an empty field is
  // not read as 0.
  for (const char* release : {"", "x.1.0", "6a.1", ".1"}) {
    auto answer = PlatformAnswer(Platform::kDarwin, release);
    EXPECT_FALSE(answer) << release;
  }
}

TEST(PlatformRoute, AnswersForThisMachine) {
  Registry registry;
  registry.Provide<api::Backend>(&api::BuildBackend);
  BuildPlatformRoute(registry);
  auto response = (*registry.Invoke<api::Backend>())
                      ->router.Dispatch({.method = "GET", .target = "/api/platform/info"});
  ASSERT_EQ(response.status, 200);
  auto machine = Uname("-m");
  // uname and the route name processors differently: x86_64 is expected as amd64 and aarch64 as
  // arm64.
  auto arch = machine == "x86_64" ? "amd64" : machine == "aarch64" ? "arm64" : machine;
  // The expected number is the text before the first dot, so 6.1.0-18-amd64 gives 6; without a
  // dot, find returns npos and the whole release is taken.
  auto release = Uname("-r");
  EXPECT_EQ(nlohmann::json::parse(response.body),
            nlohmann::json({{"platform", "linux"},
                            {"arch", arch},
                            {"sysVersion", std::stoi(release.substr(0, release.find('.')))}}));
}

}  // namespace
}  // namespace varnix::platform
