// Administrator runs on macOS: "do shell script ... with administrator privileges".
#include <spdlog/spdlog.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "runas/runas.h"

namespace varnix::runas {
namespace {

// Guards script_runner, which one thread may replace while another reads it.
std::mutex runner_mutex;
ScriptRunner script_runner;

errors::Status RunWithOsascript(std::string_view source) {
  // Without a timeout this waits as long as the script runs, including the time a user spends at a
  // password prompt.
  auto out = run::ExecOutput({.path = "osascript", .args = {"-e", std::string(source)}});
  if (out.status) return {};
  // The printed text says more than "exit status 1", which is used only when nothing was printed.
  return errors::Fail(out.text.empty() ? out.status.error().Text() : out.text);
}

class DarwinRunner final : public AdministratorRunner {
 public:
  errors::Status Run(const run::Command& cmd) override {
    auto script = AdministratorScript(cmd);
    spdlog::info("{}", script);
    return RunAppleScript(script);
  }
};

}  // namespace

std::string AdministratorScript(const run::Command& cmd) {
  // Two layers of quoting: ShellQuote protects each word from the shell, and the outer Quote makes
  // the whole line one AppleScript string.
  return "do shell script " + errors::Quote(ShellCommandLine(cmd)) +
         " with administrator privileges";
}

errors::Status DecodeScriptResult(std::string_view json_text) {
  // With exceptions off, broken JSON gives a discarded value, which fails the is_object test
  // below.
  auto doc = nlohmann::json::parse(json_text, nullptr, false);
  if (!doc.is_object() || !doc.contains("status") || !doc["status"].is_number()) {
    return errors::Fail("decode script result: " + errors::Quote(json_text));
  }
  // The reverse of an exit code: 0 is the failure here.
  if (doc["status"].get<double>() != 0) return {};
  return std::unexpected(errors::Trace(errors::Error(json::StringMember(doc, "error"))));
}

void SetScriptRunner(ScriptRunner runner) {
  std::lock_guard lock(runner_mutex);
  script_runner = std::move(runner);
}

errors::Status RunAppleScript(std::string_view source) {
  ScriptRunner runner;
  {
    std::lock_guard lock(runner_mutex);
    // Copied so that the script runs without the lock; otherwise SetScriptRunner would block until
    // it ended.
    runner = script_runner;
  }
  return runner ? runner(source) : RunWithOsascript(source);
}

std::unique_ptr<AdministratorRunner> NewDarwinRunner() {
  return std::make_unique<DarwinRunner>();
}

}  // namespace varnix::runas
