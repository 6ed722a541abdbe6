// varnix-devhost serves the embedded page as the window does, with the page runtime over HTTP:
// Chromium loads the page against the real backend, and the runtime's messages, the window routes,
// the tray and the menus are checked through the dev host's record.
#include "support/devhost.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "http/client.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

namespace varnix {
namespace {

using namespace std::chrono_literals;
using testing::Program;
using testing::TempDir;

// Each test starts its own dev host with a new temporary home directory and talks to it over HTTP
// only. Tests send a request with Call, then read the effect back from the JSON that Record
// fetches, so state lives in the host process and builds up in the order of the calls.
// WaitForRecord is for effects that arrive later, such as those of a browser. The tests that need
// a settings file start a second host of their own and reach it through client_. Shutdown is
// judged by the exit code, which is 0 when the host ended in order.
class DevHostPage : public ::testing::Test {
 protected:
  // The three variables are passed explicitly, so that what the developer's own shell exports for
  // them does not decide the outcome.
  void SetUp() override {
    devhost_ = std::make_unique<testing::DevHost>(
        VARNIX_DEVHOST_BIN, std::vector<std::string>{"HOME=" + home_.path().string(),
                                                     "XDG_DATA_HOME=", "VARNIX_SETTINGS_FILE="});
    url_ = devhost_->url();
  }
  http::Response Call(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    return devhost_->Call(method, path, body);
  }
  // Every call fetches a new snapshot, so two calls in one test can see different states. A body
  // that is not JSON makes the parser throw, which fails the test.
  nlohmann::json Record() { return nlohmann::json::parse(Call("GET", "__varnix/record").body); }
  // Waits until the record satisfies `done`.
  template <class Done>
  bool WaitForRecord(Done&& done) {
    // The record is fetched anew on each try; testing `done` against one parsed copy could never
    // change the answer.
    return testing::Eventually([&] { return done(Record()); }, 30s, 100ms);
  }

  // Declared before devhost_ and therefore destroyed after it: the directory that serves as HOME
  // outlives the object holding the process.
  TempDir home_;
  std::unique_ptr<testing::DevHost> devhost_;
  std::string url_;
  std::shared_ptr<http::Client> client_ = http::BuildRestClient();
};

// Header names compare without regard to case, as HTTP has it, while the value must match exactly.
// A repeated header passes if one of its entries matches. The name is copied into a std::string
// because strcasecmp needs a terminating null, which a string_view does not promise.
bool HasHeader(const http::Headers& headers, std::string_view name, std::string_view value) {
  for (const auto& [key, text] : headers) {
    if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0 && text == value) return true;
  }
  return false;
}

// Compares whole JSON values: an event with one extra or missing field does not count as found,
// and an empty list gives false.
bool HasEvent(const nlohmann::json& list, const nlohmann::json& wanted) {
  for (const auto& item : list) {
    if (item == wanted) return true;
  }
  return false;
}

TEST_F(DevHostPage, ServesTheEmbeddedPageWithItsRuntime) {
  auto index = Call("GET", "");
  EXPECT_EQ(index.status, 200);
  // The runtime's script tag has to come directly after <head>, so that it runs before any script
  // of the page itself.
  EXPECT_NE(index.body.find("<head><script src=\"/__varnix/runtime.js\"></script>"),
            std::string::npos)
      << index.body.substr(0, 300);
  std::smatch script;
  // The script's name is taken from the served page, so a rebuild that renames it does not break
  // the test. The match points into index.body, which must stay unchanged while `script` is used.
  // The captured group leaves out the leading slash because url_ already ends in one.
  ASSERT_TRUE(
      std::regex_search(index.body, script, std::regex(R"re(src="/(assets/[^"]+\.js)")re")));
  auto asset = Call("GET", script[1]);
  EXPECT_EQ(asset.status, 200);
  EXPECT_TRUE(HasHeader(asset.headers, "Content-Type", "text/javascript; charset=utf-8"));
  // A path that names no file answers with the index page, which lets the page's own router handle
  // it after a reload.
  auto client_route = Call("GET", "dashboard");
  EXPECT_EQ(client_route.body, index.body);
  // "assets" is the directory of the scripts, not a file, and does not fall back to the index page
  // as "dashboard" does.
  EXPECT_EQ(Call("GET", "assets").status, 500);
  auto runtime = Call("GET", "__varnix/runtime.js");
  EXPECT_NE(runtime.body.find("varnixRuntime"), std::string::npos);
  EXPECT_NE(runtime.body.find("\"platform\":\"linux\""), std::string::npos);
  EXPECT_EQ(Call("GET", "api/version").body, R"({"status":"OK"})");
}

TEST_F(DevHostPage, SettingsOverrideReachesThePage) {
  // Without an override the runtime is called with null settings.
  EXPECT_TRUE(Call("GET", "__varnix/runtime.js").body.ends_with(",\nnull);\n"));
  testing::WriteFile(home_ / "settings.json",
                     R"({"provider_domain": "provider.test", "help_host": "help.test:8443"})");
  // The settings path comes in through the environment, which is fixed when a process starts, so
  // the fixture's running host cannot be used here. Port 0 lets the kernel pick a free port, and
  // the first line of output tells the resulting address.
  Program overridden(VARNIX_DEVHOST_BIN, {"--listen", "127.0.0.1:0"},
                     {"HOME=" + home_.path().string(), "XDG_DATA_HOME=",
                      "VARNIX_SETTINGS_FILE=" + (home_ / "settings.json").string()});
  auto url = overridden.ReadLine(30s);
  ASSERT_TRUE(url) << overridden.Stderr();
  auto runtime = client_->Do({.url = *url + "__varnix/runtime.js"});
  ASSERT_TRUE(runtime);
  EXPECT_NE(runtime->body.find(R"("provider_domain":"provider.test")"), std::string::npos);
  EXPECT_NE(runtime->body.find(R"("help_host":"help.test:8443")"), std::string::npos);
}

TEST_F(DevHostPage, ChromiumRunsThePageThroughTheStartupHandshake) {
  // A profile directory of its own keeps this Chromium from handing the page to an instance that
  // is already running, in which case the process started here would just exit.
  Program chromium("/usr/bin/chromium",
                   {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--user-data-dir=" + (home_ / "chromium").string(), url_});
  EXPECT_TRUE(WaitForRecord([](const nlohmann::json& record) {
    return HasEvent(record["delivered"],
                    {{"event", "app:startup"}, {"data", {{"autorun", false}}}});
  })) << Record().dump();
  // No second wait is needed: the host emits app:startup in answer to the page's ready message, so
  // once the startup event was delivered the ready message must already be in the record.
  EXPECT_TRUE(HasEvent(
      Record()["received"],
      {{"type", "emit"}, {"event", "app:frontend:ready"}, {"data", nlohmann::json::object()}}));
  // The browser is ended and waited for while its profile directory still exists.
  chromium.Signal(SIGTERM);
  EXPECT_TRUE(chromium.Wait(30s));
}

TEST_F(DevHostPage, RuntimeMessagesWindowRoutesTrayAndMenus) {
  struct Case {
    const char* message;
    int status;
  } messages[] = {
      {R"({"type":"openURL","url":"https://help.example.test/a"})", 204},
      {R"({"type":"openURL","url":"file:///etc/passwd"})", 204},  // refused: not recorded
      {R"({"type":"clipboardSetText","text":"copied"})", 204},
      {R"({"type":"emit","event":"app:frontend:ready","data":{}})", 204},
      {R"({"no":"type"})", 400},
      {"not json", 400},
  };
  // The status tells whether the message was understood, not whether it was acted on: the file URL
  // gets 204 like the others, and only the record below shows that nothing was opened for it.
  for (const auto& m : messages) {
    EXPECT_EQ(Call("POST", "__varnix/message", m.message).status, m.status) << m.message;
  }
  auto record = Record();
  EXPECT_EQ(record["openURL"], nlohmann::json({"https://help.example.test/a"}));
  EXPECT_EQ(record["clipboard"], nlohmann::json({"copied"}));
  // No page is polling here, so the check reads "emitted"; the Chromium test reads "delivered".
  EXPECT_TRUE(
      HasEvent(record["emitted"], {{"event", "app:startup"}, {"data", {{"autorun", false}}}}));

  // The page's events wait in order for its long poll.
  auto first = nlohmann::json::parse(Call("GET", "__varnix/events?after=-1").body);
  // The first poll's "next" marks what has been seen. Polling after it leaves out app:startup, so
  // exactly one event is expected: the focus from display. An event queued by hide would make it
  // two.
  Call("POST", "api/window/hide");
  EXPECT_FALSE(Record()["visible"]);
  EXPECT_EQ(Call("POST", "api/window/display").status, 204);
  auto events = nlohmann::json::parse(
      Call("GET", "__varnix/events?after=" + std::to_string(first["next"].get<long long>())).body);
  ASSERT_EQ(events["events"].size(), 1u) << events.dump();
  EXPECT_EQ(events["events"][0]["event"], "focus");
  EXPECT_EQ(events["events"][0]["data"], true);
  EXPECT_TRUE(Record()["visible"]);

  // Closing only hides the window and the host keeps running, which is why the tray click can show
  // it again.
  EXPECT_EQ(Call("POST", "api/window/close").status, 204);
  EXPECT_FALSE(Record()["visible"]);
  EXPECT_EQ(Call("POST", "__varnix/tray-click").status, 204);
  EXPECT_TRUE(Record()["visible"]);
  EXPECT_EQ(Call("POST", "api/window/toggleDevTool").status, 204);
  // A route that merely begins like the window routes is not taken for one of them.
  EXPECT_EQ(Call("POST", "api/windowx").status, 404);

  struct Item {
    const char* body;
    int status;
  } items[] = {
      {R"({"menu":"Nuvrel Network","item":"About Nuvrel Network"})", 204},
      {R"({"menu":"Edit","item":"Copy"})", 204},
      {R"({"menu":"Edit","item":"Select All"})", 204},
      // A GNOME program's menus: nothing hides other programs, no speech.
      {R"({"menu":"Nuvrel Network","item":"Hide Nuvrel Network"})", 404},
      {R"({"menu":"Edit","item":"Start Speaking"})", 404},
      {R"({"menu":"Edit","item":"Nothing"})", 404},
      {R"({"menu":"Window","item":"Copy"})", 404},
      {R"({"tray":"Nuvrel Network"})", 404},  // the tray holds only its quit item
  };
  // Both the menu and the item must match: Copy exists under Edit, yet asking for it under Window
  // gives 404.
  for (const auto& item : items) {
    EXPECT_EQ(Call("POST", "__varnix/menu", item.body).status, item.status) << item.body;
  }
  // The whole list is compared, so it also proves that the refused items left no action behind.
  EXPECT_EQ(Record()["actions"],
            nlohmann::json({"about", "copy", "selectAll"}));
  // The tray's one item quits, and the shutdown steps run.
  EXPECT_EQ(Call("POST", "__varnix/menu", R"({"tray":"退出"})").status, 204);
  // This has to be the last check, since no request can be answered once the host has quit.
  EXPECT_EQ(devhost_->Wait(30s), 0) << devhost_->Stderr();
}

TEST_F(DevHostPage, RestartEndsTheProcessAndANewOneServesTheSameAddress) {
  // The process ends before it replies, so the client gets an error instead of a response. The
  // status is read only when the expectation fails, which is when there is a response to read.
  auto answer = client_->Do({.method = "POST", .url = url_ + "api/window/restart"});
  EXPECT_FALSE(answer) << answer->status;
  EXPECT_EQ(devhost_->Wait(30s), 0) << devhost_->Stderr();
  // The short timeout keeps one hanging request from using up the time the surrounding wait
  // allows.
  auto answers = [&] {
    auto version = client_->Do({.url = url_ + "api/version", .timeout = 2s});
    return version && version->status == 200;
  };
  // Fatal on failure, because the quit request below needs a running instance at this address.
  ASSERT_TRUE(testing::Eventually(answers, 30s, 100ms));
  // The new instance is no child of the test: its tray's quit item ends it.
  EXPECT_EQ(Call("POST", "__varnix/menu", R"({"tray":"退出"})").status, 204);
  // There is no exit code to read for this instance, so its end is recognised by requests to the
  // address failing.
  EXPECT_TRUE(testing::Eventually([&] { return !answers(); }, 30s, 100ms));
}

TEST_F(DevHostPage, AnOpenEventPollDoesNotHoldTheShutdownUp) {
  auto next = nlohmann::json::parse(Call("GET", "__varnix/events?after=-1").body)["next"];
  std::optional<errors::Result<http::Response>> poll;
  // The thread uses this function's locals by reference and must be joined before they go. Only
  // non-fatal checks may stand between here and the join: an ASSERT would return early and destroy
  // a joinable thread, which terminates the program.
  std::thread waiting([&] {
    // The client's limit is longer than the poll's own, so the client is never the side that ends
    // the wait.
    poll = client_->Do({.url = url_ + "__varnix/events?after=" + next.dump(), .timeout = 60s});
  });
  std::this_thread::sleep_for(500ms);  // the poll is waiting for an event now
  auto asked = std::chrono::steady_clock::now();
  devhost_->Signal(SIGTERM);
  EXPECT_EQ(devhost_->Wait(30s), 0) << devhost_->Stderr();
  waiting.join();
  // The poll ended with the host, well before its own 20 s were up.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
}

// The dev host has no save dialog: the path in the request, or else the one a test picked for the
// next dialog, stands for the user's choice; without either the user cancelled.
TEST_F(DevHostPage, SaveReportTakesThePathFromTheRequestOrThePickedOne) {
  // Every outside address of the report on loopback, where nothing answers.
  testing::WriteFile(home_ / "settings.json",
                     R"({"trace_hosts": ["127.0.0.1:1", "127.0.0.1:1"],
                         "doh_upstreams": ["https://127.0.0.1:1/dns-query"]})");
  Program devhost(VARNIX_DEVHOST_BIN, {"--listen", "127.0.0.1:0"},
                  {"HOME=" + home_.path().string(),
                   "XDG_DATA_HOME=", "VARNIX_SETTINGS_FILE=" + (home_ / "settings.json").string()});
  auto url = devhost.ReadLine(30s);
  ASSERT_TRUE(url) << devhost.Stderr();
  auto archive = (home_ / "saved.zip").string();
  nlohmann::json body = {{"fileName", "report.zip"}, {"password", "pw"}, {"path", archive}};
  auto saved =
      client_->Do({.method = "POST", .url = *url + "api/report/saveTo", .body = body.dump()});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 204) << saved->body;
  // 7z writes the one entry to standard output, and "-ppw" is its -p option with the password "pw"
  // from the request.
  auto trace =
      testing::RunToEnd("/usr/bin/7z", {"x", "-so", "-ppw", archive, "cloudflare-trace.txt"});
  EXPECT_EQ(trace.status, 0) << trace.err;
  // Both trace hosts refuse the connection, and the report is still saved, with the failure
  // written into the entry.
  EXPECT_TRUE(trace.out.starts_with("Trace with error:\n")) << trace.out;
  auto record = client_->Do({.url = *url + "__varnix/record"});
  ASSERT_TRUE(record);
  // An array with one object. The comparison is exact, so the password must not show up in the
  // recorded dialog.
  EXPECT_EQ(nlohmann::json::parse(record->body)["saveDialogs"],
            nlohmann::json({{{"fileName", "report.zip"}, {"path", archive}}}));

  auto picked = (home_ / "picked.zip").string();
  auto pick = [&](const std::string& choice) {
    return client_->Do({.method = "POST", .url = *url + "__varnix/save-dialog", .body = choice});
  };
  // A path of the wrong type and a body that is not JSON are both refused; only the third call
  // picks a path.
  EXPECT_EQ(pick(R"({"path": 1})")->status, 400);
  EXPECT_EQ(pick("not json")->status, 400);
  EXPECT_EQ(pick(nlohmann::json({{"path", picked}}).dump())->status, 204);
  nlohmann::json page_body = {{"fileName", "report.zip"}, {"password", ""}};
  // The same request is sent twice. The first uses up the picked path and answers 204; the second
  // finds none left and reports that nothing was saved.
  for (auto [answer_status, answer_body] :
       {std::pair{204, ""}, std::pair{200, R"({"saved":false})"}}) {
    auto answer = client_->Do(
        {.method = "POST", .url = *url + "api/report/saveTo", .body = page_body.dump()});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, answer_status) << answer->body;
    EXPECT_EQ(answer->body, answer_body);
  }
  // Shows that the first of the two answers really left an archive at the picked path.
  auto listing = testing::RunToEnd("/usr/bin/7z", {"l", picked});
  EXPECT_EQ(listing.status, 0) << listing.err;
  EXPECT_NE(listing.out.find("cloudflare-trace.txt"), std::string::npos) << listing.out;
}

}  // namespace
}  // namespace varnix
