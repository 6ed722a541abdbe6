// "/api/sysproxy/" on the router as the app registers it, over the macOS switch with stand-in
// tools.
#include <gtest/gtest.h>

#include "api/backend.h"
#include "support/api_steps.h"
#include "support/macos_tools.h"
#include "sysproxy/sysproxy.h"

namespace varnix::sysproxy {
namespace {

// The tools are declared first and so destroyed last, after the backend and the registry that may
// hold the switch using them.
struct SysProxyApi {
  testing::MacTools tools;
  Registry registry;
  std::shared_ptr<api::Backend> backend;
  SysProxyApi() {
    tools.SetState(
        {{"services", {{{"name", "Wi-Fi"}, {"device", "en0"}}}}, {"default_interface", "en0"}});
    registry.Provide<SystemProxy>([](Registry&) -> errors::Result<std::shared_ptr<SystemProxy>> {
      return NewDarwinSystemProxy();
    });
    registry.Provide<api::Backend>(&api::BuildBackend);
    BuildSysProxyRoute(registry);
    // The backend is fetched last, after BuildSysProxyRoute has worked on the same registry.
    backend = *registry.Invoke<api::Backend>();
  }
};

TEST(SysProxyRoutes, BareAnswers) {
  SysProxyApi api;
  // The steps share one state and depend on their order: off, on, off again. Unreadable JSON and a
  // port given as text answer with the general "message", while a failure of the switch answers
  // with its own text under "error". The server "::1" passes the route's check and fails only when
  // "::1:7890" is split.
  const testing::ApiStep steps[] = {
      {"GET", "/api/sysproxy/", "", 200, R"({"state":false})"},
      {"POST", "/api/sysproxy/", R"({"server":"127.0.0.1","port":7890})", 204, ""},
      {"GET", "/api/sysproxy/", "", 200, R"({"state":true})"},
      {"DELETE", "/api/sysproxy/", "", 204, ""},
      {"GET", "/api/sysproxy/", "", 200, R"({"state":false})"},
      {"GET", "/api/sysproxy", "", 404, R"({"message":"Not Found"})"},
      {"POST", "/api/sysproxy/", "{bad", 500, R"({"message":"Internal Server Error"})"},
      {"POST", "/api/sysproxy/", R"({"server":"127.0.0.1","port":"7890"})", 500,
       R"({"message":"Internal Server Error"})"},
      {"POST", "/api/sysproxy/", R"({"server":"::1","port":7890})", 500,
       R"({"error":"address ::1:7890: too many colons in address"})"},
  };
  testing::ExpectSteps(api.backend->router, steps);
}

TEST(SysProxyRoutes, BadInputIsRefusedAndChangesNothing) {
  SysProxyApi api;
  // A missing port reads as 0. The port 18446744073709551615 (2^64 - 1) is reported as
  // 9223372036854775807 (2^63 - 1): it is held at the largest signed value, not wrapped round to
  // -1. A refused server is quoted with its line break escaped, so the error stays on one line.
  const testing::ApiStep steps[] = {
      {"POST", "/api/sysproxy/", R"({"server":"127.0.0.1","port":0})", 400,
       R"({"error":"invalid port 0: it must be 1-65535"})"},
      {"POST", "/api/sysproxy/", R"({"server":"127.0.0.1","port":70000})", 400,
       R"({"error":"invalid port 70000: it must be 1-65535"})"},
      {"POST", "/api/sysproxy/", R"({"server":"127.0.0.1","port":18446744073709551615})", 400,
       R"({"error":"invalid port 9223372036854775807: it must be 1-65535"})"},
      {"POST", "/api/sysproxy/", R"({"server":"127.0.0.1"})", 400,
       R"({"error":"invalid port 0: it must be 1-65535"})"},
      {"POST", "/api/sysproxy/", R"({"server":"127.0.0.1\nrm -rf /","port":7890})", 400,
       R"({"error":"invalid server \"127.0.0.1\\nrm -rf /\""})"},
      {"POST", "/api/sysproxy/", R"({"server":"127.0.0.1;reboot","port":7890})", 400,
       R"({"error":"invalid server \"127.0.0.1;reboot\""})"},
      {"POST", "/api/sysproxy/", R"({"server":"","port":7890})", 400,
       R"({"error":"invalid server \"\""})"},
      {"POST", "/api/sysproxy/", R"({"server":"a'b","port":7890})", 400,
       R"({"error":"invalid server \"a'b\""})"},
  };
  testing::ExpectSteps(api.backend->router, steps);
  // Refusal comes before the switch is used at all: not even the lookup of the primary service has
  // run.
  EXPECT_TRUE(api.tools.Calls().empty());
}

TEST(SysProxyRoutes, ToolFailuresAnswer500WithTheirText) {
  SysProxyApi api;
  // This replaces the whole state, so the service and the default interface from the constructor
  // are gone too, which is what makes the DELETE below fail.
  api.tools.SetState({{"scutil_fails", "down"}});
  auto status = api.backend->router.Dispatch({.method = "GET", .target = "/api/sysproxy/"});
  EXPECT_EQ(status.status, 500);
  EXPECT_EQ(status.body, R"({"error":"exit status 1"})");
  // Without a default route the lookup's leftovers become the service name networksetup refuses.
  auto off = api.backend->router.Dispatch({.method = "DELETE", .target = "/api/sysproxy/"});
  EXPECT_EQ(off.status, 500);
  // The text starts with whatever the lookup left as a service name, so only its end is compared.
  auto error = nlohmann::json::parse(off.body)["error"].get<std::string>();
  EXPECT_TRUE(
      error.ends_with(" is not a recognized network service.\n** Error: The parameters were not "
                      "valid.\nexit status 4"))
      << error;
}

}  // namespace
}  // namespace varnix::sysproxy
