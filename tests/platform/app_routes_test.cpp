// The system-integration routes of the running application (the dev host runs the same start-up as
// varnix): the desktop's proxy settings over a private dconf, the autostart entry, the platform and
// network answers, and no redirector routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "run/run.h"
#include "support/devhost.h"
#include "support/session_bus.h"
#include "text/text.h"

namespace varnix {
namespace {

// Each test drives a running dev host over HTTP and then looks at what changed outside it: the
// proxy mode as the gsettings tool reports it, or a file under the session's home. The fixture
// gives every test a session bus and a dev host of its own. Expected modes keep the single quotes
// that gsettings prints around strings.
std::string ProxyMode() {
  auto out =
      run::ExecOutput({.path = "gsettings", .args = {"get", "org.gnome.system.proxy", "mode"}});
  return text::TrimSpace(out.text);
}

class AppRoutes : public ::testing::Test {
 protected:
  http::Response Call(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    return devhost_.Call(method, path, body);
  }

  // Members are built in this order and destroyed in reverse: the bus has to be up before the dev
  // host starts and to stay until the dev host is gone.
  testing::PrivateSessionBus session_;  // the dev host runs in this session
  testing::DevHost devhost_{VARNIX_DEVHOST_BIN, {"XDG_DATA_HOME=", "VARNIX_SETTINGS_FILE="}};
};

TEST_F(AppRoutes, SystemProxyThroughTheDesktopSettings) {
  EXPECT_EQ(Call("GET", "api/sysproxy/").body, R"({"state":false})");
  // Port 0 has to be turned down without a trace: the mode read next is still none.
  EXPECT_EQ(Call("POST", "api/sysproxy/", R"({"server":"127.0.0.1","port":0})").status, 400);
  EXPECT_EQ(ProxyMode(), "'none'");
  EXPECT_EQ(Call("POST", "api/sysproxy/", R"({"server":"127.0.0.1","port":7890})").status, 204);
  EXPECT_EQ(ProxyMode(), "'manual'");
  EXPECT_EQ(Call("GET", "api/sysproxy/").body, R"({"state":true})");
  EXPECT_EQ(Call("DELETE", "api/sysproxy/").status, 204);
  EXPECT_EQ(ProxyMode(), "'none'");
}

TEST_F(AppRoutes, TheLoginItemIsAnAutostartEntryForTheProgram) {
  auto entry = session_.home() / ".config" / "autostart" / "com.nuvrelnetwork.client.desktop";
  EXPECT_EQ(Call("POST", "api/autorun/").status, 204);
  auto text = testing::ReadFile(entry);
  // The match runs from Exec= to the end of the line, so an unquoted path or a further argument
  // after -autorun fails it.
  EXPECT_NE(text.find("Exec=\"" + std::string(VARNIX_DEVHOST_BIN) + "\" -autorun\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(Call("GET", "api/autorun/").body, R"({"connect":false,"run":true})");
  EXPECT_EQ(Call("DELETE", "api/autorun/").status, 204);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(AppRoutes, PlatformNetworkAndNoRedirector) {
  auto platform = nlohmann::json::parse(Call("GET", "api/platform/info").body);
  EXPECT_EQ(platform["platform"], "linux");
  EXPECT_GT(platform["sysVersion"].get<int>(), 0);
  auto interfaces = Call("GET", "api/network/interfaces");
  EXPECT_EQ(interfaces.status, 200);
  EXPECT_EQ(nlohmann::json::parse(interfaces.body)["status"], true);
  EXPECT_GT(nlohmann::json::parse(Call("GET", "api/network/port").body)["port"].get<int>(), 0);
  for (const char* method : {"GET", "POST", "DELETE"}) {
    // The body is compared too, so that the 404 is the router's plain one for an unknown path.
    auto netfilter = Call(method, "api/netfilter/");
    EXPECT_EQ(netfilter.status, 404) << method;
    EXPECT_EQ(netfilter.body, R"({"message":"Not Found"})") << method;
  }
}

}  // namespace
}  // namespace varnix
