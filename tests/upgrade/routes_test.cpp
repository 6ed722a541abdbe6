// The "/api/upgrade" routes against the world's update feed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "api/backend.h"
#include "settings/settings.h"
#include "upgrade/upgrade.h"
#include "upgrade_world.h"

namespace varnix::upgrade {
namespace {

using nlohmann::json;
using testing::Release;
using testing::SetReleases;
using testing::SetUpdateHostMode;

// The platform updater as the route sees it: which call arrived, and a session flag.
struct RecordingUpdater final : UpdaterBridge {
  void CheckForUpdates() override { Record("check"); }
  void CheckForUpdatesBackground() override { Record("background"); }
  void ForceUpdate() override { Record("force"); }
  bool SessionInProgress() override {
    std::unique_lock lock(mutex);
    // Lets a test park a request inside this call, at a point where the route has begun its check
    // but has not yet started the updater.
    if (hold_session_check) {
      entered = true;
      // Tells the test that the request has arrived, so it need not guess with a sleep.
      changed.notify_all();
      // The wait gives up the mutex while it sleeps, which is what lets the test take it and clear
      // the flag.
      changed.wait(lock, [&] { return !hold_session_check; });
    }
    return session_running;
  }
  void Record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Guards the flags and the call list when a request runs on a second thread. Tests that stay on
  // one thread touch them directly.
  std::mutex mutex;
  std::condition_variable changed;
  bool session_running = false;
  bool hold_session_check = false;
  bool entered = false;
  std::vector<std::string> calls;
};

// Builds the upgrade routes on a registry of their own and calls them through the router, with no
// socket between. The feed still comes from the world, while the platform updater is replaced by a
// recorder, so a test can see which check the route chose without one being run.
class UpgradeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.Provide<api::Backend>(&api::BuildBackend);
    // The provider hands out the fixture's own object, so what a test sets on updater_ is what the
    // route sees.
    registry_.Provide<UpdaterBridge>(
        [this](Registry&) -> errors::Result<std::shared_ptr<UpdaterBridge>> { return updater_; });
    BuildUpgradeRoute(registry_);
  }
  api::Response Call(const std::string& method, const std::string& path, std::string body = "") {
    return (*registry_.Invoke<api::Backend>())
        ->router.Dispatch({.method = method, .target = path, .body = std::move(body)});
  }
  // The status is checked without stopping, and the body is then parsed, so error answers must be
  // JSON as well.
  json Latest(int expected_status) {
    auto response = Call("GET", "/api/upgrade/latest");
    EXPECT_EQ(response.status, expected_status) << response.body;
    return json::parse(response.body);
  }

  std::shared_ptr<RecordingUpdater> updater_ = std::make_shared<RecordingUpdater>();
  Registry registry_;
};

TEST_F(UpgradeRoutes, VersionIsTheBuildNumberNotTheDottedVersion) {
  auto response = Call("GET", "/api/upgrade/version");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(json::parse(response.body), json({{"version", "810"}}));
  // Guards the test itself: if both settings held the same text, the check above could not tell
  // which one the route had answered.
  EXPECT_NE(settings::Current().version, "810");
}

// In the zone case 09:30 -0500 is 14:30 UTC and 20:00 +0800 is 12:00 UTC, so 3.0.0 is newer
// although its clock time reads earlier. The two cases with 2.0.0 list the same releases in
// opposite order, which rules out taking the first or the last item.
TEST_F(UpgradeRoutes, LatestIsTheNewestItemOfThisPlatform) {
  struct Case {
    const char* name;
    std::vector<json> releases;
    const char* version;
  };
  const Case cases[] = {
      {"another system dated later is skipped",
       {Release("1.3.8", "linux", "Tue, 05 Nov 2024 14:03:09 +0800"),
        Release("9.9.9", "windows", "Mon, 03 Feb 2025 09:30:00 +0800"),
        Release("9.9.8", "macos", "Mon, 03 Feb 2025 09:30:00 +0800")},
       "1.3.8"},
      {"the system word is matched without case and surrounding spaces",
       {Release("1.3.9", " LiNuX ", "Tue, 05 Nov 2024 14:03:09 +0800")},
       "1.3.9"},
      {"the newest date wins whatever the document order",
       {Release("2.0.0", "linux", "Mon, 03 Feb 2025 09:30:00 +0800"),
        Release("1.9.0", "linux", "Wed, 01 Jan 2025 09:30:00 +0800")},
       "2.0.0"},
      {"the same, the other way round",
       {Release("1.9.0", "linux", "Wed, 01 Jan 2025 09:30:00 +0800"),
        Release("2.0.0", "linux", "Mon, 03 Feb 2025 09:30:00 +0800")},
       "2.0.0"},
      {"instants compare across zones",
       {Release("3.0.0", "linux", "Mon, 03 Feb 2025 09:30:00 -0500"),
        Release("3.0.1", "linux", "Mon, 03 Feb 2025 20:00:00 +0800")},
       "3.0.0"},
  };
  for (const auto& c : cases) {
    SetReleases(c.releases);
    EXPECT_EQ(Latest(200), json({{"version", c.version}, {"status", "success"}})) << c.name;
  }
}

TEST_F(UpgradeRoutes, AFeedThatCannotBeReadFailsWithItsReason) {
  // The first item is valid and would be a fine answer, yet the second one's zone name fails the
  // request.
  SetReleases({Release("1.3.8", "linux", "Tue, 05 Nov 2024 14:03:09 +0800"),
               Release("1.3.9", "linux", "Tue, 05 Nov 2024 14:03:09 GMT")});
  auto zone_name = Latest(500);
  EXPECT_EQ(zone_name["status"], "error");
  EXPECT_NE(zone_name["error"].get<std::string>().find("parsing time"), std::string::npos);

  // A readable feed with nothing for this system is an error as well, not a success with an empty
  // version.
  SetReleases({Release("1.3.6", "macos", "Tue, 05 Nov 2024 14:03:09 +0800")});
  EXPECT_EQ(Latest(500), json({{"error", "no latest version found"}, {"status", "error"}}));

  SetUpdateHostMode("error");  // a 502 HTML page
  auto html = Latest(500);
  // The host mode lives in the world, outside this fixture, so it has to be set back or later
  // requests would get the error page too.
  SetUpdateHostMode("normal");
  EXPECT_NE(html["error"].get<std::string>().find("expected element type <rss> but have <html>"),
            std::string::npos)
      << html;
}

// An empty body counts as an empty object. When both flags are set, background wins over force.
TEST_F(UpgradeRoutes, CheckHandsTheRightKindOfCheckToTheUpdater) {
  struct Case {
    std::string body;
    const char* call;
  };
  for (const auto& c : std::vector<Case>{{"", "check"},
                                         {"{}", "check"},
                                         {R"({"background": false, "force": true})", "force"},
                                         {R"({"background": true, "force": true})", "background"},
                                         {R"({"background": true})", "background"}}) {
    // The same recorder serves all the cases, so the calls of the previous one are dropped first.
    updater_->calls.clear();
    auto response = Call("POST", "/api/upgrade/check", c.body);
    EXPECT_EQ(response.status, 200) << c.body;
    EXPECT_EQ(json::parse(response.body), json({{"state", 1}, {"status", "success"}}));
    EXPECT_EQ(updater_->calls, std::vector<std::string>{c.call}) << c.body;
  }
}

// State 2 reports the running session with status 200; it is not treated as a failure, and the
// updater gets no call.
TEST_F(UpgradeRoutes, CheckWhileTheUpdaterRunsASessionStartsNothing) {
  updater_->session_running = true;
  auto response = Call("POST", "/api/upgrade/check", "");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(json::parse(response.body), json({{"state", 2}, {"status", "success"}}));
  EXPECT_TRUE(updater_->calls.empty());
}

TEST_F(UpgradeRoutes, ABadBodyIs400) {
  // One body has a flag of the wrong type, one is JSON but not an object, and one does not parse.
  for (const char* body : {"{\"background\": \"yes\"}", "[true]", "{nope"}) {
    auto response = Call("POST", "/api/upgrade/check", body);
    EXPECT_EQ(response.status, 400) << body;
    EXPECT_EQ(json::parse(response.body)["status"], "error");
  }
  EXPECT_TRUE(updater_->calls.empty());
}

TEST_F(UpgradeRoutes, ASecondCheckMeanwhileIsRefusedNotQueued) {
  {
    std::lock_guard lock(updater_->mutex);
    // The hold must be set before the first request starts, or that request could finish before
    // the second is sent.
    updater_->hold_session_check = true;
  }
  // The async policy gives the request its own thread; a deferred one would not run until get(),
  // and the wait below would never end.
  auto first = std::async(std::launch::async, [&] { return Call("POST", "/api/upgrade/check"); });
  {
    std::unique_lock lock(updater_->mutex);
    updater_->changed.wait(lock, [&] { return updater_->entered; });
  }
  // This runs on the test's thread while the first request is still held. A route that queued it
  // would hang here, since the release comes later. The checks that follow must not leave the test
  // early either, because the future's destructor would wait for the held thread.
  auto second = Call("POST", "/api/upgrade/check", "{}");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(json::parse(second.body),
            json({{"error", "error.update.in-progress"}, {"status", "error"}}));
  {
    std::lock_guard lock(updater_->mutex);
    // Changing the flag under the mutex keeps the waiting thread from missing the wake-up between
    // its test and its sleep.
    updater_->hold_session_check = false;
  }
  updater_->changed.notify_all();
  // get() also joins the first request, so the calls can be read below without the lock.
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(updater_->calls, std::vector<std::string>{"check"});
}

// Neither item is given a date, so the system word alone decides. An empty list gives no item.
TEST(LatestItem, TheDarwinFeedWordIsMacos) {
  std::vector<upgrade::Item> items(2);
  items[0].ShortVersion = "1.0";
  items[0].Enclosure.System = " MacOS ";
  items[1].ShortVersion = "2.0";
  items[1].Enclosure.System = "linux";
  EXPECT_EQ(upgrade::LatestItem(items, Platform::kDarwin)->ShortVersion, "1.0");
  EXPECT_EQ(upgrade::LatestItem(items, Platform::kLinux)->ShortVersion, "2.0");
  EXPECT_FALSE(upgrade::LatestItem({}, Platform::kLinux));
}

}  // namespace
}  // namespace varnix::upgrade
