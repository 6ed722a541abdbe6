/*
 * Checks how a diagnostic report is gathered, stripped of secrets and handed over, either as a zip
 * archive where the user chose or as attachments of a Sentry event. A report maps member names to
 * text: GenerateReports fills it from the logs in the data folder, the interface and route
 * listings and two network traces, and the archive writer and the HTTP routes pass it on. The
 * tests steer the code through its surroundings, with temporary folders, environment variables and
 * a scripted save dialog. Those must be in place before the call that reads them.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include "api/backend.h"
#include "core/must_invoke.h"
#include "crash/safe.h"
#include "doh_world.h"
#include "os/paths.h"
#include "report/route_info.h"
#include "run/run.h"
#include "settings/settings.h"
#include "support/temp_dir.h"
#include "window/app_service.h"

namespace varnix::report {
namespace {

using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

const std::string kRule = std::string(37, '=');

// An interface without a hardware address keeps its "HWAddr: " line, trailing space included. An
// empty address list and an unreadable one give the same text, so the output does not tell them
// apart.
TEST(InterfaceInfo, LayoutOfEachInterface) {
  std::vector<NetInterface> interfaces = {
      {.name = "en0",
       .hardware_address = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f},
       .mtu = 1500,
       .addresses = std::vector<std::string>{"192.168.1.4/24", "fe80::1/64"}},
      {.name = "utun3", .mtu = 1380, .addresses = std::vector<std::string>{}},
      {.name = "gif0", .mtu = 1280},  // addresses unreadable: no lines, no error
  };
  EXPECT_EQ(FormatInterfaceInfo(interfaces),
            kRule + "\nName: en0\nHWAddr: 0a:1b:2c:3d:4e:5f\nMTU: 1500\n" +
                "Addr-0: 192.168.1.4/24\nAddr-1: fe80::1/64\n" +  //
                kRule + "\nName: utun3\nHWAddr: \nMTU: 1380\n" +  //
                kRule + "\nName: gif0\nHWAddr: \nMTU: 1280\n");
}

TEST(InterfaceInfo, ThisMachinesLoopbackHasNoHardwareAddress) {
  auto text = GetInterfaceInfo();
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_NE(text->find("Name: lo\nHWAddr: \nMTU: 65536\nAddr-0: 127.0.0.1/8\n"), std::string::npos)
      << *text;
}

// The platform is an argument, so the Darwin branch runs on any system that can run the fake
// netstat. The script records its arguments in "calls" and writes one line to stderr, which must
// end up in the text along with stdout.
TEST(RouteInfo, DarwinListsTheTableWithNetstat) {
  TempDir bin;
  WriteFile(bin / "netstat",
            "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/calls\"\n"
            "echo 'Routing tables'\necho 'default 192.168.1.1 UGScg en0'\necho 'warn' >&2\n",
            true);
  // The fake's folder goes first so that it is found before a real netstat. The old PATH stays
  // behind it because the script itself needs dirname.
  ScopedEnv path("PATH", bin.path().string() + ":" + getenv("PATH"));
  auto routes = GetRouteInfo(Platform::kDarwin);
  EXPECT_TRUE(routes.status);
  EXPECT_EQ(routes.text, "Routing tables\ndefault 192.168.1.1 UGScg en0\nwarn\n");
  EXPECT_EQ(ReadFile(bin / "calls"), "-rn\n");
}

// The text must open with what "ip route" prints. The command is run a second time for the
// comparison, so the routes must not change between the two calls.
TEST(RouteInfo, LinuxListsBothFamilies) {
  auto routes = GetRouteInfo(Platform::kLinux);
  ASSERT_TRUE(routes.status) << routes.status.error().Text() << routes.text;
  auto v4 = run::ExecOutput({.path = "ip", .args = {"route"}});
  EXPECT_TRUE(routes.text.starts_with(v4.text));
}

// The cases fix where a secret ends. An unquoted value stops at white space or "&"; a quoted one
// runs to its matching quote, past spaces, commas and escaped quotes, or to the end of the line if
// it is never closed. Quotes and the word "Bearer" stay. A URL loses its user part and its query.
// The key must be a whole word, so "tokens" and "secretary" are left alone.
TEST(Redaction, SecretsAndQueriesLeaveTheLogs) {
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {"login token=abc123 ok", "login token=[redacted] ok"},
      {"user=ann pwd=hunter2&next=1", "user=ann pwd=[redacted]&next=1"},
      {R"({"password": "p@ss word", "email": "a@b.c"})",
       R"({"password": "[redacted]", "email": "a@b.c"})"},
      {R"(token='two words, and a comma' left)", "token='[redacted]' left"},
      {R"({"secret": "a \"quoted\" b"} after)", R"({"secret": "[redacted]"} after)"},
      {R"("authorization": "Bearer abc def")", R"("authorization": "Bearer [redacted]")"},
      {"password: \"unclosed\nnext line", "password: \"[redacted]\nnext line"},
      {"secret: 5f3e9a controller up", "secret: [redacted] controller up"},
      {"authorization: Bearer 5f3e9a", "authorization: Bearer [redacted]"},
      {"GET with header Bearer abc.def", "GET with header Bearer [redacted]"},
      {"fetch https://ann:pw@api.test/login?pwd=x&u=y failed",
       "fetch https://api.test/login failed"},
      {"Bearer abc", "Bearer [redacted]"},
      {"tokens: 5, secretary=ann\n", "tokens: 5, secretary=ann\n"},
      {"nothing secret here\n", "nothing secret here\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactSecrets(c.line), c.expected) << c.line;
  // A huge value in a huge log.
  std::string log = "token=" + std::string(1 << 22, 'a') + "\nnext line\n";
  // The value is 1 << 22, or 4,194,304, characters long. Matching that recursed once per character
  // could run out of stack here.
  EXPECT_EQ(RedactSecrets(log), "token=[redacted]\nnext line\n");
}

// A data folder in a temporary home, with the log files of a running program.
class DataFolder {
 public:
  // The data path is looked up in the body, after xdg_ has set the variable, so that it lands in
  // the temporary home.
  DataFolder() : xdg_("XDG_DATA_HOME", home_.path().string()) { dir_ = *os::GetDataPath(); }
  void Write(const std::string& name, const std::string& text) { WriteFile(dir_ / name, text); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  // The order of these members matters: xdg_ is built from the path of home_, and on destruction
  // the variable is restored before the folder goes.
  TempDir home_;
  ScopedEnv xdg_;
  std::filesystem::path dir_;
};

TEST(GenerateReports, EveryMemberAndAMissingDaemonLogLeftOut) {
  DataFolder data;
  data.Write("main.log", "app started token=abc\n");
  data.Write("main_daemon.log", "daemon runner\n");
  std::filesystem::create_directories(data.dir() / "config");
  data.Write("config/core.log", "core secret: 9f8e\n");
  auto report = GenerateReports();
  ASSERT_TRUE(report) << report.error().Text();
  std::vector<std::string> names;
  for (const auto& [name, content] : *report) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"cloudflare-cn-trace.txt", "cloudflare-trace.txt",
                                             "core.log", "interfaces.txt", "main.log",
                                             "main_daemon.log", "route.log"}));
  EXPECT_EQ(report->at("main.log"), "app started token=[redacted]\n");
  EXPECT_EQ(report->at("core.log"), "core secret: [redacted]\n");
  EXPECT_NE(report->at("cloudflare-trace.txt").find("loc="), std::string::npos)
      << report->at("cloudflare-trace.txt");

  data.Write("service.log", "service up\n");
  report = GenerateReports();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->size(), 8u);
  EXPECT_EQ(report->at("daemon.log"), "service up\n");
}

// The fake ip prints something and then exits with 3. The member holds only the error, the partial
// output is dropped, and the report as a whole still succeeds.
TEST(GenerateReports, AFailingRouteToolLeavesItsErrorAsTheMember) {
  DataFolder data;
  TempDir bin;
  WriteFile(bin / "ip", "#!/bin/sh\necho 'partial output'\nexit 3\n", true);
  ScopedEnv path("PATH", bin.path().string() + ":" + getenv("PATH"));
  auto report = GenerateReports();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->at("route.log"), "exit status 3");
}

// Port 1 on the loopback normally has no listener, so the connection is refused at once. Two
// newlines in total mean that the error takes exactly one line below the heading.
TEST(CloudflareTrace, AnUnreachableEndpointIsWrittenAsText) {
  auto text = CloudflareTrace("127.0.0.1:1");
  EXPECT_TRUE(text.starts_with("Trace with error:\n")) << text;
  auto second_line = text.substr(text.find('\n') + 1);
  EXPECT_FALSE(second_line.empty());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_TRUE(text.ends_with("\n"));
}

// Runs a program and gives its exit status and output.
run::Output Tool(const std::string& tool, std::vector<std::string> args) {
  return run::ExecOutput({.path = tool, .args = std::move(args)});
}

TEST(Archive, PlainEntriesOpenWithoutAPassword) {
  TempDir dir;
  Report report = {{"main.log", "line one\nline two\n"}, {"route.log", std::string(10000, 'r')}};
  auto file = (dir / "report.zip").string();
  // The old file is far larger than the new archive, since 10000 equal characters deflate to very
  // little. If the file were overwritten without being emptied, old bytes would trail the archive.
  WriteFile(file, std::string(100000, 'x'));  // an existing file is emptied
  ASSERT_TRUE(WriteReportZip(report, file, ""));
  auto listing = Tool("7z", {"l", "-slt", file});
  ASSERT_TRUE(listing.status) << listing.text;
  EXPECT_NE(listing.text.find("Method = Deflate"), std::string::npos) << listing.text;
  EXPECT_EQ(listing.text.find("Encrypted = +"), std::string::npos);
  for (const auto& [name, content] : report) {
    auto member = Tool("unzip", {"-p", file, name});
    ASSERT_TRUE(member.status) << member.text;
    EXPECT_EQ(member.text, content);
  }
}

TEST(Archive, APasswordProtectsEveryEntryWithAes256) {
  TempDir dir;
  Report report = {{"main.log", "app log\n"}, {"interfaces.txt", "Name: lo\n"}};
  auto file = (dir / "report.zip").string();
  ASSERT_TRUE(WriteReportZip(report, file, "s3cret pass"));
  auto listing = Tool("7z", {"l", "-slt", file});
  ASSERT_TRUE(listing.status) << listing.text;
  size_t encrypted = 0;
  // Stepping one past each match makes the search move on; starting again at the match itself
  // would find it forever. The count must equal the number of members, so one encrypted entry is
  // not enough.
  for (size_t at = 0; (at = listing.text.find("Encrypted = +", at)) != std::string::npos; ++at) {
    ++encrypted;
  }
  EXPECT_EQ(encrypted, report.size()) << listing.text;
  EXPECT_NE(listing.text.find("Method = AES-256 Deflate"), std::string::npos) << listing.text;
  EXPECT_FALSE(Tool("7z", {"x", "-so", "-pwrong", file, "main.log"}).status);
  for (const auto& [name, content] : report) {
    auto member = Tool("7z", {"x", "-so", "-ps3cret pass", file, name});
    ASSERT_TRUE(member.status) << member.text;
    // Searches instead of comparing, because 7z prints its own messages and the captured output
    // mixes them with the member's content.
    EXPECT_NE(member.text.find(content), std::string::npos);
  }
}

// The writer does not create missing folders. The message names the operation and the path, and
// SaveToErrors expects the same text from the HTTP route.
TEST(Archive, AFolderThatCannotBeWrittenIsAnError) {
  auto written = WriteReportZip({{"main.log", "x"}}, "/nonexistent-folder/report.zip", "");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(),
            "open /nonexistent-folder/report.zip: no such file or directory");
}

// The user's answer to the save dialog, as a shell would give it.
class ChosenPathApp final : public window::AppService {
 public:
  explicit ChosenPathApp(std::string chosen) : chosen_(std::move(chosen)) {}
  errors::Status Run() override { return {}; }
  void Quit() override {}
  // Notes the name the route proposed, then returns the prepared path at once, so no window is
  // needed.
  std::string SaveFileDialog(const window::SaveDialogOptions& options) override {
    proposed = options.file_name;
    return chosen_;
  }
  std::string proposed;

 private:
  std::string chosen_;
};

// Wires the report routes to a real backend and a scripted app. Each test gets its own registry,
// data folder and output folder.
class ReportRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.Provide<api::Backend>(&api::BuildBackend);
    // Captures the fixture, not the current app_, so the provider hands out whichever app is set
    // when it runs. A test can therefore change the path after SetUp.
    registry_.Provide<window::AppService>(
        [this](Registry&) { return errors::Result<std::shared_ptr<window::AppService>>(app_); });
    reportHandler(registry_);
  }
  // Dispatches straight into the router, with no server or socket. No headers are sent, so the
  // routes must read the JSON body without a content type.
  api::Response Post(const std::string& path, const std::string& body) {
    return MustInvoke<api::Backend>(registry_)->router.Dispatch(
        {.method = "POST", .target = path, .headers = {}, .body = body});
  }
  // Replaces the app object, so call it before Post and read "proposed" through app_ afterwards.
  void ChooseSavePath(std::string path) { app_ = std::make_shared<ChosenPathApp>(path); }

  DataFolder data_;
  TempDir out_;
  std::shared_ptr<ChosenPathApp> app_ = std::make_shared<ChosenPathApp>("");
  Registry registry_;
};

TEST_F(ReportRoutes, SaveToWritesTheArchiveWhereTheUserChose) {
  data_.Write("main.log", "hello\n");
  auto file = (out_ / "chosen.zip").string();
  ChooseSavePath(file);
  auto answer = Post("/api/report/saveTo", R"({"fileName": "report.zip", "password": ""})");
  EXPECT_EQ(answer.status, 204) << answer.body;
  EXPECT_EQ(app_->proposed, "report.zip");
  EXPECT_EQ(Tool("unzip", {"-p", file, "main.log"}).text, "hello\n");
}

// A cancelled dialog is not an error: it answers 200 with a body, where a finished save answers
// 204. The request also leaves out the password, which must be accepted.
TEST_F(ReportRoutes, ACancelledDialogWritesNothingAndSaysSo) {
  auto answer = Post("/api/report/saveTo", R"({"fileName": "report.zip"})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(nlohmann::json::parse(answer.body), nlohmann::json({{"saved", false}}));
  EXPECT_TRUE(std::filesystem::is_empty(out_.path()));
}

// Both failures answer 500 but with different bodies: a failed write gives its own text under
// "error", while a body that is not JSON gives only a general "message".
TEST_F(ReportRoutes, SaveToErrors) {
  ChooseSavePath("/nonexistent-folder/report.zip");
  auto answer = Post("/api/report/saveTo", R"({"fileName": "report.zip"})");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(nlohmann::json::parse(answer.body)["error"],
            "open /nonexistent-folder/report.zip: no such file or directory");
  answer = Post("/api/report/saveTo", "not json");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(nlohmann::json::parse(answer.body),
            nlohmann::json({{"message", "Internal Server Error"}}));
}

// Sentry is started before the first post so that events have somewhere to go. The second case
// sends no body at all and must still produce an event, with a default message.
TEST_F(ReportRoutes, SentrySendsOneEventWithEveryMemberAttached) {
  crash::InitSentry("main");
  data_.Write("main.log", "started pwd=hunter2\n");
  auto& world = testing::WorldEnvironment::world();
  // The world is shared, so it may already hold events from other tests. Counts are taken relative
  // to this one, and it is moved forward after each case to prove that one post sends exactly one
  // event.
  auto before = world.SinkEvents().size();

  struct Case {
    std::string body, message, tag;
  } cases[] = {
      {R"({"message": "it broke", "id": "page-event-1"})", "it broke", "page-event-1"},
      {"", "user manual trigger state report", ""},
  };
  for (const auto& c : cases) {
    auto answer = Post("/api/report/sentry", c.body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto id = nlohmann::json::parse(answer.body)["eventId"];
    ASSERT_TRUE(id.is_string()) << answer.body;
    auto events = world.SinkEvents();
    ASSERT_EQ(events.size(), before + 1) << events.dump();
    before = events.size();
    // Item 0 is the event itself and the rest are its attachments, which is why the loop below
    // starts at 1.
    const auto& items = events.back()["items"];
    const auto& payload = items[0]["payload"];
    EXPECT_EQ(payload["event_id"], id);
    EXPECT_EQ(payload["message"]["formatted"], c.message);
    EXPECT_EQ(payload["tags"]["frontend_event"], c.tag);
    EXPECT_EQ(payload["tags"]["component"], "app");
    std::map<std::string, std::string> attached;
    for (size_t i = 1; i < items.size(); ++i) {
      EXPECT_EQ(items[i]["content_type"], "text/plain");
      // An attachment without a "content" field is stored as empty text instead of throwing.
      // Collecting into a map also sorts the names, so the order of attachment does not matter to
      // the comparison.
      attached[items[i]["filename"]] = items[i].value("content", "");
    }
    // The data folder holds no log but main.log.
    std::vector<std::string> names;
    for (const auto& [name, content] : attached) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"cloudflare-cn-trace.txt", "cloudflare-trace.txt",
                                               "interfaces.txt", "main.log", "route.log"}));
    EXPECT_EQ(attached["main.log"], "started pwd=[redacted]\n");
  }
}

}  // namespace
}  // namespace varnix::report
