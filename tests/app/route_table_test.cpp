// The routes the app and the daemon really register, against the tables of the README: a route
// added or lost shows here, and every file the README names for a route exists.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "api/backend.h"
#include "app/startup.h"
#include "daemon/server.h"
#include "support/temp_dir.h"
#include "window/app_service.h"

namespace varnix {
namespace {

// One table row split in two: `route` is compared with what the router holds, `file` is looked up
// under the source folder.
struct ReadmeRoute {
  std::string route;  // "METHOD path"
  std::string file;
};

// The rows "| `METHOD path` | `file` |" of the table under `heading`.
std::vector<ReadmeRoute> ReadmeRoutes(const std::string& heading) {
  std::ifstream readme(std::string(VARNIX_SOURCE_DIR) + "/README.md");
  // The row must start at the beginning of the line, with both cells in backquotes. So "| `GET
  // /a/b` | `src/x.cpp` |" gives "GET /a/b" and "src/x.cpp", while the table's title row and its
  // dashes do not match and are passed over.
  static const std::regex row(R"(^\| `([A-Z]+ /\S*)` \| `([^`]+)` \|)");
  std::vector<ReadmeRoute> routes;
  bool inside = false;
  for (std::string line; std::getline(readme, line);) {
    // Each line starting with "#" decides anew: only an exact match of the whole line switches the
    // rows on, and the next heading of whatever level switches them off. A README that cannot be
    // opened ends the loop at once and gives an empty list, which the caller reports.
    if (line.starts_with("#")) inside = line == heading;
    std::smatch match;
    if (inside && std::regex_search(line, match, row)) routes.push_back({match[1], match[2]});
  }
  return routes;
}

// Joined into one text with a route per line, because gtest prints a line-by-line difference for
// long strings, so a lost or added route stands out.
std::string Lines(const std::vector<std::string>& routes) {
  std::ostringstream out;
  for (const auto& route : routes) out << route << "\n";
  return out.str();
}

// `registered` is compared in the order it comes, while the README's rows are sorted first. The
// caller must therefore pass routes in plain string order. A route listed twice on just one side
// counts as a difference.
void ExpectReadmeTable(const std::string& heading, const std::vector<std::string>& registered) {
  auto rows = ReadmeRoutes(heading);
  // Without this check a renamed heading would show up merely as every route missing. The
  // assertion leaves this helper, not the calling test.
  ASSERT_FALSE(rows.empty()) << "no route table under " << heading;
  std::vector<std::string> documented;
  for (const auto& row : rows) {
    documented.push_back(row.route);
    // An expectation and not an assertion, so one missing file does not hide the others or the
    // comparison below.
    EXPECT_TRUE(std::filesystem::exists(std::string(VARNIX_SOURCE_DIR) + "/" + row.file))
        << row.route << " names a missing file " << row.file;
  }
  std::sort(documented.begin(), documented.end());
  EXPECT_EQ(Lines(documented), Lines(registered)) << "the README's table under " << heading;
}

// A window that is never shown: the app object registers its routes on it.
class NoWindow final : public window::Shell {
 public:
  errors::Status Run() override { return {}; }
  void Quit() override {}
  void ShowWindow() override {}
  void HideWindow() override {}
  void RestoreIfMinimised() override {}
  void FocusWindow() override {}
  bool WindowFocused() override { return false; }
  void RequestClose() override {}
  void Emit(std::string_view, const nlohmann::json&) override {}
  void SetApplicationMenu(std::vector<window::Menu>) override {}
  void SetTray(std::vector<window::MenuItem>, std::function<void()>) override {}
  void ShowAbout() override {}
  void SendAction(window::NativeAction) override {}
  void OpenURL(const std::string&) override {}
  void SetClipboardText(const std::string&) override {}
  std::string SaveFileDialog(const window::SaveDialogOptions&) override { return ""; }
};

TEST(RouteTable, TheAppRegistersTheRoutesTheReadmeLists) {
  // The environment is changed before the registry is built, so that a data folder worked out from
  // HOME falls inside the temporary folder and not in the developer's own.
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  auto registry = app::BuildRegistry();
  // Provided before the app object is first asked for, so that it is built around NoWindow and no
  // real window is needed.
  registry->Provide<window::AppService>([](Registry& app_registry) {
    return window::NewAppWithShell(app_registry, [](window::ShellOptions) {
      return errors::Result<std::unique_ptr<window::Shell>>(std::make_unique<NoWindow>());
    });
  });
  app::RegisterRoutes();
  api::RunHandlers(*registry);
  // Creating the app object is part of the registration: its own routes join those of the
  // handlers, so the router is read only after this.
  ASSERT_TRUE(registry->Invoke<window::AppService>());
  ExpectReadmeTable("### The app's local API",
                    MustInvoke<api::Backend>(*registry)->router.Routes());
}

struct NoBlocker final : dnsblock::DnsBlock {
  errors::Status Start(std::string_view) override { return {}; }
  errors::Status Stop() override { return {}; }
};
struct NoCaller final : daemon::CallerPolicy {
  errors::Status Authorize(const daemon::Caller&) override { return errors::Fail("nobody"); }
};
struct NoCore final : daemon::CoreLauncher {
  errors::Result<daemon::CoreStart> Prepare(const daemonapi::ClashData&,
                                            const daemon::Requester&) override {
    return errors::Fail("no core");
  }
};

TEST(RouteTable, TheDaemonRegistersTheRoutesTheReadmeLists) {
  // The server needs its three helpers to be constructed, but the test sends it no request and
  // just reads the route list, so their answers play no part.
  daemon::Server server(std::make_shared<NoBlocker>(), std::make_shared<NoCaller>(),
                        std::make_shared<NoCore>());
  ExpectReadmeTable("### The daemon's socket API", server.router().Routes());
}

}  // namespace
}  // namespace varnix
