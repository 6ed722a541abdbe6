// "/api/autorun" on the router as the app registers it, with a real store and the Linux login item
// in a temporary folder; and the start-up step that registers it again.
#include <gtest/gtest.h>

#include "api/backend.h"
#include "app/startup.h"
#include "autorun/autorun.h"
#include "database/database.h"
#include "database/sqlite_database.h"
#include "support/api_steps.h"
#include "support/temp_dir.h"

namespace varnix::autorun {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The later paths are built from the earlier members, so `dir`, `autostart` and `entry` have to
// stay in this order.
struct AutorunApi {
  TempDir dir;
  fs::path autostart = dir / "autostart";
  fs::path entry = autostart / "com.nuvrelnetwork.client.desktop";
  Registry registry;
  std::shared_ptr<api::Backend> backend;

  AutorunApi() {
    auto path = (dir / "state.db").string();
    registry.Provide<database::Database>(
        [path](Registry&) { return database::OpenSqliteDatabase(path); });
    registry.Provide<database::AppData>(&database::BuildAppData);
    // Names the Linux service outright, so the test does the same on each platform and writes to
    // the temporary folder. The lambda holds `this`, so the fixture must not be copied or moved
    // once built.
    registry.Provide<Service>([this](Registry&) -> errors::Result<std::shared_ptr<Service>> {
      return NewLinuxAutorun(autostart, "/opt/nuvrel/bin/varnix");
    });
    registry.Provide<api::Backend>(&api::BuildBackend);
    BuildAutorunRoute(registry);
    // Taken from the same registry the routes were built with; the tests depend on this being the
    // backend that carries them.
    backend = *registry.Invoke<api::Backend>();
  }
  std::shared_ptr<database::AppData> Data() { return *registry.Invoke<database::AppData>(); }
};

TEST(AutorunRoutes, SwitchesAndTheLoginItem) {
  AutorunApi api;
  // The steps build on each other: each GET shows what the calls before it left. Switching off
  // what was never on also answers 204.
  const testing::ApiStep steps[] = {
      {"GET", "/api/autorun/", "", 200, R"({"connect":false,"run":false})"},
      {"DELETE", "/api/autorun/", "", 204, ""},
      {"POST", "/api/autorun/", "", 204, ""},
      {"GET", "/api/autorun/", "", 200, R"({"connect":false,"run":true})"},
  };
  testing::ExpectSteps(api.backend->router, steps);
  EXPECT_TRUE(fs::exists(api.entry));

  // The auto-connect switch never touches the login item.
  fs::remove(api.entry);
  // The entry was just deleted by hand, so a write by one of these calls would bring it back.
  // "run" still reads true meanwhile, which shows that it comes from the stored switch and not
  // from the file.
  const testing::ApiStep connect[] = {
      {"POST", "/api/autorun/connect", "", 204, ""},
      {"GET", "/api/autorun/", "", 200, R"({"connect":true,"run":true})"},
      {"DELETE", "/api/autorun/connect", "", 204, ""},
      {"GET", "/api/autorun/", "", 200, R"({"connect":false,"run":true})"},
      {"GET", "/api/autorun/connect", "", 405, R"({"message":"Method Not Allowed"})"},
  };
  testing::ExpectSteps(api.backend->router, connect);
  EXPECT_FALSE(fs::exists(api.entry));

  // Switching on is accepted although the switch already is on, and switching off then clears both
  // the switch and the entry.
  const testing::ApiStep off[] = {
      {"POST", "/api/autorun/", "", 204, ""},
      {"DELETE", "/api/autorun/", "", 204, ""},
      {"GET", "/api/autorun/", "", 200, R"({"connect":false,"run":false})"},
  };
  testing::ExpectSteps(api.backend->router, off);
  EXPECT_FALSE(fs::exists(api.entry));
}

TEST(AutorunRoutes, AFailedLoginItemLeavesTheSwitch) {
  AutorunApi api;
  // A plain file in the folder's place makes opening the entry fail even for the superuser, whom
  // missing permissions would not stop.
  testing::WriteFile(api.autostart, "a file where the folder belongs");
  auto response = api.backend->router.Dispatch({.method = "POST", .target = "/api/autorun/"});
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body,
            nlohmann::json({{"error", "open " + api.entry.string() + ": not a directory"}}).dump());
  // The switch must not read on when no login item could be written, or the app would show an
  // autorun that does not happen.
  EXPECT_FALSE(api.Data()->GetAutorun());
}

TEST(EnsureAutorun, RegistersAgainOnlyWhenTheSwitchIsOn) {
  AutorunApi api;
  app::ensureAutorun(api.registry);
  EXPECT_FALSE(fs::exists(api.entry));
  // This sets the stored switch alone and writes no entry, so the file found below is the work of
  // the start-up step.
  ASSERT_TRUE(api.Data()->SetAutorun(true));
  app::ensureAutorun(api.registry);
  EXPECT_TRUE(fs::exists(api.entry));
}

}  // namespace
}  // namespace varnix::autorun
