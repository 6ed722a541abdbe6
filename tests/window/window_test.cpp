// varnix with its real window on a private X display: the page over the app's own scheme, the
// start-up handshake, the window routes, autorun, and quitting from the menu.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/child.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

namespace varnix {
namespace {

using namespace std::chrono_literals;
using testing::Program;
using testing::ReadFile;
using testing::TempDir;
using testing::XDisplay;

constexpr const char* kWindowClass = "varnix";

class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = new XDisplay(); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  void SetUp() override {
    if (display_->name().empty()) GTEST_SKIP() << "Xvfb could not start";
  }

  std::vector<std::string> Env() const {
    return {"HOME=" + home_.path().string(), "XDG_DATA_HOME=", "XDG_RUNTIME_DIR=",
            "DISPLAY=" + display_->name(),   "NO_AT_BRIDGE=1", "VARNIX_SETTINGS_FILE="};
  }
  std::string Log() const { return ReadFile(home_ / ".local/share/Nuvrel Network/main.log"); }
  // Waits until the log holds `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 30s) const {
    return testing::Eventually([&] { return Log().find(text) != std::string::npos; }, timeout,
                               50ms);
  }
  // The data of the probe page's report "probe:<step>", once it is logged.
  nlohmann::json Probe(const std::string& step, std::chrono::milliseconds timeout = 30s) const {
    auto marker = "event from the page: probe:" + step + " ";
    if (!WaitForLog(marker, timeout)) return "<no report " + step + ">";
    auto log = Log();
    auto start = log.find(marker) + marker.size();
    return nlohmann::json::parse(log.substr(start, log.find('\n', start) - start));
  }
  // Why a program shows no window: its log, and its exit status and error output once it ended.
  std::string Report(Program& program) const {
    auto status = program.Wait(0ms);
    if (!status) return Log() + "(still running)";
    return Log() + "exited with " + std::to_string(*status) + ":\n" + program.Stderr();
  }
  // Quits from the application menu's accelerator and checks that nothing is left running.
  void QuitWithCtrlQ(Program& varnix, const std::string& window) {
    auto left_behind = testing::Descendants(varnix.pid());
    display_->Xdotool({"windowfocus", "--sync", window, "key", "ctrl+q"});
    EXPECT_EQ(varnix.Wait(30s), 0) << varnix.Stderr();
    testing::Eventually(
        [&] {
          std::erase_if(left_behind, [](int pid) { return testing::CommandName(pid).empty(); });
          return left_behind.empty();
        },
        10s, 50ms);
    EXPECT_TRUE(left_behind.empty()) << "still running: " << testing::CommandName(left_behind[0]);
  }

  static XDisplay* display_;
  TempDir home_;
};

XDisplay* Window::display_ = nullptr;

TEST_F(Window, ShowsThePageAndQuitsFromTheMenu) {
  auto started = std::chrono::steady_clock::now();
  Program varnix(VARNIX_BIN, {}, Env());
  auto window = display_->WaitForWindow(kWindowClass, 60s);
  ASSERT_TRUE(window) << Report(varnix);
  auto shown_after = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(display_->Xdotool({"getwindowname", *window}), "Nuvrel Network\n");
  auto geometry = display_->Xdotool({"getwindowgeometry", *window});
  EXPECT_NE(geometry.find("Geometry: 812x"), std::string::npos) << geometry;
  EXPECT_TRUE(WaitForLog(", web view 812x608")) << Log();
  EXPECT_TRUE(WaitForLog("event from the page: app:frontend:ready")) << Log();
  EXPECT_TRUE(WaitForLog("event to the page: app:startup {\"autorun\":false}")) << Log();
  EXPECT_TRUE(WaitForLog("asset GET /assets/")) << Log();

  // Let the page paint, then keep a picture of the screen next to the test binary.
  std::this_thread::sleep_for(3s);
  auto shot = std::filesystem::path(VARNIX_ARTIFACT_DIR) / "window.png";
  std::filesystem::create_directories(shot.parent_path());
  ASSERT_TRUE(display_->Screenshot(shot));
  auto colours = testing::RunToEnd("/usr/bin/identify", {"-format", "%k\n", shot.string()});
  EXPECT_GT(std::atoi(colours.out.c_str()), 100)
      << "the page did not paint: " << colours.out << colours.err;

  long app_kib = 0, web_kib = 0;
  for (int pid : testing::Descendants(varnix.pid())) {
    auto name = testing::CommandName(pid);
    if (name == "varnix") app_kib += testing::ResidentKiB(pid);
    if (name == "WebKitWebProces") web_kib += testing::ResidentKiB(pid);
  }
  std::printf("start to window: %lld ms; resident memory: app %ld KiB, web process %ld KiB\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(shown_after).count()),
              app_kib, web_kib);
  QuitWithCtrlQ(varnix, *window);
}

// The installed product: the daemon serves on its fixed socket and varnix starts the core through
// it before the window opens. Both run in a private mount namespace with a /tmp and a daemon
// socket folder of their own, the
// bundle and the home folder bound in from outside; the X display is reached by its abstract
// socket.
TEST_F(Window, StartsAgainstARunningDaemonAndLeavesNothingBehind) {
  if (testing::RunToEnd("/usr/bin/unshare", {"-m", "true"}).status != 0)
    GTEST_SKIP() << "no private mount namespaces here";
  auto bundle = std::filesystem::path(VARNIX_BIN).parent_path().parent_path();
  auto script = std::string(
      "mkdir -p /mnt && mount -t tmpfs tmpfs /mnt && mkdir /mnt/bundle /mnt/home &&\n"
      "mount --bind \"$0\" /mnt/bundle && mount --bind \"$1\" /mnt/home &&\n"
      "mount -t tmpfs tmpfs /tmp && mkdir -p /run/nuvrel-network &&\n"
      "mount -t tmpfs tmpfs /run/nuvrel-network || exit 90\n"
      "/mnt/bundle/lib/nuvrel-network/orvald run & daemon=$!\n"
      "for i in $(seq 100); do [ -S /run/nuvrel-network/NuvrelNetworkService.sock ] && break; "
      "sleep 0.05; done\n"
      "HOME=/mnt/home /mnt/bundle/bin/varnix; status=$?\n"
      "kill $daemon; wait $daemon\n"
      "exit $status\n");
  Program product("/usr/bin/unshare",
                  {"-m", "--propagation", "private", "/bin/sh", "-c", script, bundle.string(),
                   home_.path().string()},
                  Env());
  auto window = display_->WaitForWindow(kWindowClass, 60s);
  ASSERT_TRUE(window) << Report(product);
  EXPECT_EQ(display_->Xdotool({"getwindowname", *window}), "Nuvrel Network\n");
  EXPECT_TRUE(WaitForLog("event to the page: app:startup {\"autorun\":false}")) << Log();

  // The core was started through the daemon before the window opened, and answers.
  auto core_log = home_ / ".local/share/Nuvrel Network/config/core.log";
  EXPECT_NE(ReadFile(core_log).find("RESTful API listening at: 127.0.0.1:"), std::string::npos)
      << ReadFile(core_log) << Log();
  // Programs by the first word of their command line (the core runs from a sealed copy).
  std::vector<std::string> programs;
  for (int pid : testing::Descendants(product.pid())) {
    auto command = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    programs.push_back(std::filesystem::path(command.substr(0, command.find('\0'))).filename());
  }
  EXPECT_EQ(std::ranges::count(programs, "orvald"), 1);
  EXPECT_EQ(std::ranges::count(programs, "clash"), 1);

  std::this_thread::sleep_for(2s);
  auto shot = std::filesystem::path(VARNIX_ARTIFACT_DIR) / "window-with-daemon.png";
  std::filesystem::create_directories(shot.parent_path());
  EXPECT_TRUE(display_->Screenshot(shot));
  // Quitting stops the core; then the script ends the daemon.
  QuitWithCtrlQ(product, *window);
}

// scripts/run as a newcomer runs it (with a daemon socket folder of its own,
// tests/support/private_run.sh): it starts the demo world and the daemon, the window opens on the
// sign-in screen with the core started through the daemon, and quitting ends the script with
// nothing it started left running.
TEST_F(Window, RunScriptOpensTheDemoAndLeavesNothingBehind) {
  std::string repo = VARNIX_SOURCE_DIR;
  Program run(repo + "/tests/support/private_run.sh", {repo + "/scripts/run"}, Env());
  auto window = display_->WaitForWindow(kWindowClass, 150s);
  ASSERT_TRUE(window) << Report(run);
  EXPECT_TRUE(WaitForLog("event to the page: app:startup", 60s)) << Log();
  auto core_log = home_ / ".local/share/Nuvrel Network/config/core.log";
  EXPECT_NE(ReadFile(core_log).find("RESTful API listening at: 127.0.0.1:"), std::string::npos)
      << ReadFile(core_log) << Log();
  std::string commands;
  for (int pid : testing::Descendants(run.pid())) {
    auto command = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    commands += command + "\n";
  }
  for (const char* program : {"tools/world/world.py", "/orvald run", "/bin/varnix"}) {
    EXPECT_NE(commands.find(program), std::string::npos) << program << " in\n" << commands;
  }

  std::this_thread::sleep_for(3s);  // the page paints
  auto shot = std::filesystem::path(VARNIX_ARTIFACT_DIR) / "run-demo-sign-in.png";
  std::filesystem::create_directories(shot.parent_path());
  EXPECT_TRUE(display_->Screenshot(shot));
  QuitWithCtrlQ(run, *window);
}

TEST_F(Window, PageComesBackAfterItsWebProcessEnds) {
  Program varnix(VARNIX_BIN, {}, Env());
  const std::string startup = "event to the page: app:startup";
  ASSERT_TRUE(WaitForLog(startup, 60s)) << varnix.Stderr();
  for (int pid : testing::Descendants(varnix.pid())) {
    if (testing::CommandName(pid) == "WebKitWebProces") ::kill(pid, SIGKILL);
  }
  // The page is loaded again and the start-up handshake runs again.
  auto handshakes = [&] {
    auto log = Log();
    size_t count = 0;
    for (auto at = log.find(startup); at != std::string::npos; at = log.find(startup, at + 1)) {
      ++count;
    }
    return count;
  };
  testing::Eventually([&] { return handshakes() >= 2; }, 30s, 50ms);
  EXPECT_EQ(handshakes(), 2u) << Log();
  varnix.Signal(SIGTERM);
  EXPECT_EQ(varnix.Wait(30s), 0) << varnix.Stderr();
}

TEST_F(Window, AutorunStaysHiddenAndThePageKnows) {
  Program varnix(VARNIX_BIN, {"-autorun"}, Env());
  EXPECT_TRUE(WaitForLog("event to the page: app:startup {\"autorun\":true}", 60s)) << Log();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(display_->VisibleWindows(kWindowClass).empty());
  varnix.Signal(SIGTERM);
  EXPECT_EQ(varnix.Wait(30s), 0) << varnix.Stderr();
}

// The probe page (probe_page.cpp) runs in varnix's window and reports what it sees.
TEST_F(Window, PageReachesTheLocalApiAndTheWindowRoutes) {
  Program varnix(VARNIX_PROBE_BIN, {}, Env());
  auto window = display_->WaitForWindow(kWindowClass, 60s);
  ASSERT_TRUE(window) << Report(varnix);
  EXPECT_EQ(Probe("startup"), nlohmann::json({{"autorun", false}}));
  auto answer = [](int status, const char* type, const char* body) {
    return nlohmann::json({{"status", status}, {"type", type}, {"body", body}});
  };
  EXPECT_EQ(Probe("version"), answer(200, "application/json", R"({"status":"OK"})"));
  EXPECT_EQ(Probe("not-api"), answer(404, "application/json", R"({"message":"Not Found"})"));
  EXPECT_EQ(Probe("state-put")["status"], 204);
  EXPECT_EQ(Probe("state-get"), answer(200, "application/json", R"({"data":"from the page"})"));
  auto client_route = Probe("client-route");
  EXPECT_EQ(client_route["type"], "text/html; charset=utf-8");
  EXPECT_NE(client_route["body"].get<std::string>().find("<title>probe</title>"),
            std::string::npos);
  EXPECT_EQ(Probe("folder"),
            answer(500, "text/plain; charset=utf-8",
                   "a directory has been requested without a trailing slash, please add a "
                   "trailing slash to your request\n"));
  EXPECT_EQ(Probe("environment")["platform"], "linux");
  EXPECT_EQ(Probe("toggle")["status"], 204);

  EXPECT_EQ(Probe("hide")["status"], 204);
  EXPECT_TRUE(display_->WaitUntilNoWindow(kWindowClass, 1500ms)) << "hide left the window shown";
  EXPECT_EQ(Probe("display", 10s)["status"], 204);
  EXPECT_TRUE(display_->WaitForWindow(kWindowClass, 1500ms)) << "display did not show it";
  EXPECT_TRUE(WaitForLog("event from the page: probe:focus true")) << Log();
  EXPECT_EQ(Probe("close", 10s)["status"], 204);
  EXPECT_TRUE(display_->WaitUntilNoWindow(kWindowClass, 1500ms)) << "close left the window shown";
  EXPECT_EQ(Probe("display-again", 10s)["status"], 204);
  // A link out of the page opens in the browser; the window keeps the page.
  EXPECT_EQ(Probe("after-link", 10s), "varnix://app/");
  EXPECT_TRUE(WaitForLog("open in the browser: \"https://outside.test/notes\"")) << Log();
  EXPECT_EQ(Probe("done", 10s), true);
  window = display_->WaitForWindow(kWindowClass, 5s);
  ASSERT_TRUE(window);
  QuitWithCtrlQ(varnix, *window);
}

TEST_F(Window, ProbePageUnderAutorun) {
  Program varnix(VARNIX_PROBE_BIN, {"--autorun"}, Env());
  EXPECT_EQ(Probe("startup", 60s), nlohmann::json({{"autorun", true}}));
  EXPECT_EQ(Probe("version")["status"], 200);
  EXPECT_EQ(Probe("done"), true);
  EXPECT_TRUE(display_->VisibleWindows(kWindowClass).empty());
  varnix.Signal(SIGTERM);
  EXPECT_EQ(varnix.Wait(30s), 0) << varnix.Stderr();
}

}  // namespace
}  // namespace varnix
