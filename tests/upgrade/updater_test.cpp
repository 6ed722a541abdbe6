// The Linux updater against the world's signed releases: only a package that matches its size
// and the update key is kept and offered; the page hears every outcome.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "settings/settings.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "upgrade/updater_linux.h"
#include "upgrade_world.h"

namespace varnix::upgrade {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the real Linux updater against releases the world serves, with the install and restart
// steps replaced by recorders. A test sets the releases, runs a check until its session ends, then
// compares the page's events with the files left in the updates folder. Page requests such as
// install are played by delivering events on the same bus. One mutex covers the recorded events
// and install calls, since the updater can report from another thread.
constexpr int kPackageSize = 300000;

// The caller's package holds what is special about a case, such as "tamper" or "signed_by". The
// size and name are added to this function's own copy.
json LinuxRelease(const std::string& short_version, json package) {
  package["size"] = kPackageSize;
  package["name"] = "nuvrel-network_" + short_version + "_amd64.deb";
  return {{"version", "900"},
          {"short_version", short_version},
          {"description", "<p>Notes</p>"},
          {"pub_date", "Mon, 03 Feb 2025 09:30:00 +0800"},
          {"package", package}};
}

class LinuxUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stands in for the page by keeping each event in the order it arrives.
    bus_->AttachPage([this](std::string_view event, const json& data) {
      std::lock_guard lock(mutex_);
      events_.push_back({{"event", event}, {"data", data}});
    });
    updater_ =
        NewLinuxUpdater(bus_, {.downloads_dir = (dir_ / "updates").string(),
                               .public_key = settings::Current().update_public_key,
                               .current_version = "1.3.7",
                               .install = [this](const std::string& package,
                                                 const std::string& signature) -> errors::Status {
                                 std::lock_guard lock(mutex_);
                                 installed_.push_back(package);
                                 signatures_.push_back(signature);
                                 // Reports success, which is what lets the updater go on to the
                                 // restart.
                                 return {};
                               },
                               .restart = [this] { restarted_ = true; }});
  }

  // Runs one check to its end; the events the page got.
  json CheckAndWait() {
    updater_->CheckForUpdates();
    // This relies on CheckForUpdates marking the session before it returns; otherwise the wait
    // could end before the check had begun.
    EXPECT_TRUE(testing::Eventually([&] { return !updater_->SessionInProgress(); }, 20s));
    std::lock_guard lock(mutex_);
    json events = events_;
    // Emptying the list here gives the next check a clean start, so front() and back() belong to
    // one check.
    events_.clear();
    return events;
  }
  static std::vector<std::string> Names(const json& events) {
    std::vector<std::string> names;
    for (const auto& event : events) names.push_back(event["event"]);
    return names;
  }
  std::vector<std::filesystem::path> Downloads() const {
    std::vector<std::filesystem::path> files;
    // directory_iterator throws on a missing folder, and the folder does not exist before the
    // first download.
    if (!std::filesystem::exists(dir_ / "updates")) return files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "updates")) {
      files.push_back(entry.path());
    }
    return files;
  }

  testing::TempDir dir_;
  std::shared_ptr<events::EventBus> bus_ = std::make_shared<events::EventBus>();
  std::shared_ptr<UpdaterBridge> updater_;
  std::mutex mutex_;
  json events_ = json::array();
  std::vector<std::string> installed_;
  std::vector<std::string> signatures_;
  std::atomic<bool> restarted_ = false;
};

TEST_F(LinuxUpdaterTest, ASignedUpdateIsDownloadedVerifiedOfferedAndInstalled) {
  testing::SetReleases({LinuxRelease("1.3.9", json::object())});
  auto events = CheckAndWait();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["event"], "app:update:info");
  // The event's data is a string that itself holds JSON, so it is parsed before comparing.
  EXPECT_EQ(json::parse(events.front()["data"].get<std::string>()),
            json({{"short", "1.3.7"},
                  {"asked", true},
                  {"update", {{"description", "<p>Notes</p>"}, {"shortVersion", "1.3.9"}}}}));
  EXPECT_EQ(events.back(), json({{"event", "app:update:done"}, {"data", ""}}));
  // The event just before "done" must report the full size, 300000 of 300000, so the page's
  // progress ends complete.
  auto last_progress = json::parse(events[events.size() - 2]["data"].get<std::string>());
  EXPECT_EQ(last_progress, json({{"current", kPackageSize}, {"total", kPackageSize}}));

  auto files = Downloads();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(files[0]), static_cast<uintmax_t>(kPackageSize));
  struct stat info {};
  ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
  // The package may be read and written by its owner alone, and its folder opened by the owner
  // alone, so other accounts cannot swap the file before it is installed.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(::stat((dir_ / "updates").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  bus_->Deliver("app:update:install", "");
  // The restart follows the install, so once it is seen the recorded install call is already there
  // to read.
  ASSERT_TRUE(testing::Eventually([&] { return restarted_.load(); }, 5s));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(installed_, std::vector<std::string>{files[0].string()});
  // The install step gets the feed's signature, to check the package again as the superuser.
  ASSERT_EQ(signatures_.size(), 1u);
  // 64 signature bytes make 22 groups of three, the last one padded, and 22 times 4 characters is
  // 88.
  EXPECT_EQ(signatures_[0].size(), 88u);  // a base64 Ed25519 signature
}

// A check the user asked for that finds nothing newer says so; the update screen, opened after
// the news that opened it, hears the release again when it is ready.
TEST_F(LinuxUpdaterTest, TheUserHearsNothingNewerAndTheUpdateScreenHearsTheReleaseAgain) {
  testing::SetReleases({LinuxRelease("1.3.7", json::object())});
  auto asked = CheckAndWait();
  ASSERT_EQ(Names(asked), std::vector<std::string>{"app:update:latest"});
  EXPECT_EQ(json::parse(asked[0]["data"].get<std::string>()), json({{"asked", true}}));
  // Called directly because CheckAndWait starts the kind of check a user asks for.
  updater_->CheckForUpdatesBackground();
  EXPECT_TRUE(testing::Eventually([&] { return !updater_->SessionInProgress(); }, 20s));
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(events_.size(), 1u);  // a background check's answer, for a screen waiting on it
    EXPECT_EQ(json::parse(events_[0]["data"].get<std::string>()), json({{"asked", false}}));
    // A leftover event would become found.front() below and spoil the comparison.
    events_.clear();
  }
  testing::SetReleases({LinuxRelease("1.3.9", json::object())});
  auto found = CheckAndWait();
  ASSERT_FALSE(found.empty());
  // The answer is expected by the time Deliver returns, so there is no wait. The lock is taken
  // only afterwards, because the page callback takes the same mutex and would block on it.
  bus_->Deliver("app:update:ready", "");
  std::lock_guard lock(mutex_);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], found.front());
}

// All the checks use one updater, so state carries over on purpose. A good 1.3.9 is downloaded
// first, then each bad 1.4.0 must leave the folder empty, which shows that the earlier package is
// gone too. The install request at the end finds no offer to act on.
TEST_F(LinuxUpdaterTest, AnUnverifiedPackageIsRefusedAndNothingIsKept) {
  struct Case {
    const char* name;
    json package;
    const char* reason;
  };
  const Case cases[] = {
      {"one byte changed", {{"tamper", true}}, "not signed by the publisher"},
      {"signed by another key", {{"signed_by", "other"}}, "not signed by the publisher"},
  };
  // An earlier verified offer is replaced by whatever the next download gives.
  testing::SetReleases({LinuxRelease("1.3.9", json::object())});
  CheckAndWait();
  ASSERT_EQ(Downloads().size(), 1u);
  for (const auto& c : cases) {
    testing::SetReleases({LinuxRelease("1.4.0", c.package)});
    auto events = CheckAndWait();
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back()["event"], "app:update:done") << c.name;
    EXPECT_NE(events.back()["data"].get<std::string>().find(c.reason), std::string::npos)
        << c.name << ": " << events.back();
    EXPECT_TRUE(Downloads().empty()) << c.name;
  }
  bus_->Deliver("app:update:install", "");
  // An event that must not happen gives nothing to wait for, so a short pause gives a wrong
  // install time to show up.
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(installed_.empty());
}

TEST_F(LinuxUpdaterTest, ASizeThatDiffersFromTheFeedIsRefused) {
  // One byte less and one byte more than the real 300000, so a mere upper or lower limit would not
  // pass.
  for (int announced : {kPackageSize - 1, kPackageSize + 1}) {
    auto release = LinuxRelease("1.3.9", json::object());
    // Sets the length the feed announces, while the package itself keeps its real size.
    release["length"] = announced;
    testing::SetReleases({release});
    auto events = CheckAndWait();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "app:update:done");
    EXPECT_NE(events.back()["data"].get<std::string>().find("not the size"), std::string::npos)
        << announced << ": " << events.back();
    EXPECT_TRUE(Downloads().empty());
  }
}

// Nothing newer for this system (a newer release for another one does not count): the user who
// asked hears so, and nothing is downloaded.
TEST_F(LinuxUpdaterTest, NothingNewerIsSaidAndNothingIsDownloaded) {
  testing::SetReleases({LinuxRelease("1.3.7", json::object()),
                        testing::Release("9.0.0", "macos", "Mon, 03 Feb 2025 09:30:00 +0800")});
  EXPECT_EQ(Names(CheckAndWait()), std::vector<std::string>{"app:update:latest"});
  EXPECT_TRUE(Downloads().empty());
}

TEST(IsNewerVersion, ComparesNumberByNumber) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  for (const auto& c : std::vector<Case>{{"1.3.8", "1.3.7", true},
                                         {"1.10.0", "1.9.9", true},
                                         {"1.3.7", "1.3.7", false},
                                         {"1.3", "1.3.0", false},
                                         {"1.3.0.1", "1.3", true},
                                         {"1.3.6", "1.3.7", false},
                                         {"2", "1.99", true},
                                         {"", "1.3.7", false}}) {
    EXPECT_EQ(IsNewerVersion(c.candidate, c.current), c.newer)
        << c.candidate << " vs " << c.current;
  }
}

}  // namespace
}  // namespace varnix::upgrade
