// The whole program (the dev host) against the world's feed: what the Linux updater finds and
// refuses reaches the page's event stream.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/x_display.h"
#include "upgrade_world.h"

namespace varnix::upgrade {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Starts the dev host as a separate process for each test and talks to it over HTTP as a page
// would. The address it prints is the base for requests that start a check, send a page event and
// poll the event stream. The outcome is judged by those events and by what is left in the updates
// folder under a temporary home.
class DevHostUpdates : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port. The empty XDG_DATA_HOME leaves .local/share under
    // HOME as the data folder, which is where Updates() looks.
    devhost_ = std::make_unique<testing::Program>(
        VARNIX_DEVHOST_BIN, std::vector<std::string>{"--listen", "127.0.0.1:0"},
        std::vector<std::string>{"HOME=" + home_.path().string(), "XDG_DATA_HOME="});
    // Waiting for this line also keeps requests from being sent before the program has an address
    // to give.
    auto url = devhost_->ReadLine(20s);
    ASSERT_TRUE(url) << devhost_->Stderr();
    url_ = *url;
  }
  void TearDown() override {
    devhost_->Signal(SIGTERM);
    // SIGTERM must lead to an orderly exit with code 0, so a crash during shutdown fails the test
    // too.
    EXPECT_EQ(devhost_->Wait(20s), 0);
  }
  http::Response Do(const std::string& method, const std::string& path, std::string body = "") {
    auto response = client_->Do({.method = method, .url = url_ + path, .body = std::move(body)});
    // ASSERT cannot be used in a function that returns a value, so a failed request is recorded
    // and an empty response handed back.
    EXPECT_TRUE(response) << response.error().Text();
    return response ? *response : http::Response{};
  }
  // The page's events until "app:update:done" (inclusive), as a page's runtime polls them.
  json EventsUntilDone() {
    json seen = json::array();
    long long after = -1;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < end;) {
      auto answer = json::parse(Do("GET", "__varnix/events?after=" + std::to_string(after)).body);
      // The answer's "next" becomes the following request's "after", which moves the poll past
      // events already read.
      after = answer["next"];
      for (const auto& event : answer["events"]) {
        if (!event["event"].get<std::string>().starts_with("app:update:")) continue;
        seen.push_back({{"event", event["event"]}, {"data", event["data"]}});
        // Returning here drops whatever follows "done" in the same answer, so back() is the
        // outcome on success.
        if (event["event"] == "app:update:done") return seen;
      }
    }
    ADD_FAILURE() << "no app:update:done; saw " << seen;
    return seen;
  }
  std::filesystem::path Updates() const { return home_ / ".local/share/Nuvrel Network/updates"; }

  testing::TempDir home_;
  std::unique_ptr<testing::Program> devhost_;
  std::string url_;
  std::shared_ptr<http::Client> client_ = http::BuildRestClient();
};

json TamperedOrTrusted(bool tamper) {
  return {{"version", "900"},
          {"short_version", "1.4.0"},
          {"pub_date", "Mon, 03 Feb 2025 09:30:00 +0800"},
          {"package",
           {{"name", "nuvrel-network_1.4.0_amd64.deb"}, {"size", 200000}, {"tamper", tamper}}}};
}

TEST_F(DevHostUpdates, TheRefusalOfATamperedUpdateReachesThePage) {
  testing::SetReleases({TamperedOrTrusted(true)});
  auto check = Do("POST", "api/upgrade/check", R"({"background": true})");
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(json::parse(check.body), json({{"state", 1}, {"status", "success"}}));
  auto events = EventsUntilDone();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["event"], "app:update:info");
  EXPECT_EQ(events.back()["data"],
            "The downloaded update is not signed by the publisher, so it was deleted.");
  // Both a folder that was never made and an empty one count as nothing kept.
  EXPECT_TRUE(!std::filesystem::exists(Updates()) || std::filesystem::is_empty(Updates()));

  // The page's retry downloads again; the trusted package is kept this time.
  testing::SetReleases({TamperedOrTrusted(false)});
  auto retry = Do("POST", "__varnix/message",
                  json({{"type", "emit"}, {"event", "app:update:start"}, {"data", ""}}).dump());
  EXPECT_EQ(retry.status, 204);
  events = EventsUntilDone();
  // Empty data on "done" means success; a refusal carries its reason there.
  EXPECT_EQ(events.back()["data"], "");
  EXPECT_TRUE(std::filesystem::exists(Updates() / "update.deb"));
}

}  // namespace
}  // namespace varnix::upgrade
