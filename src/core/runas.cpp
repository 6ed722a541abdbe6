#include "core/runas.h"

#include <spdlog/spdlog.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/json.h"

namespace varnix::runas {
namespace {

std::mutex runner_mutex;
ScriptRunner script_runner;

errors::Status RunWithOsascript(std::string_view source) {
  auto out = run::ExecOutput({.path = "osascript", .args = {"-e", std::string(source)}});
  if (out.status) return {};
  return errors::Fail(out.text.empty() ? out.status.error().Text() : out.text);
}

// A failed privileged run reports what the tool printed (e.g. that the request was dismissed).
errors::Status StatusOf(const run::Output& out) {
  if (out.status) return {};
  auto text = out.text;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return std::unexpected(
      errors::Trace(errors::Error(text.empty() ? out.status.error().Text() : text)));
}

}  // namespace

std::string ShellQuote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string ShellCommandLine(const run::Command& cmd) {
  std::string line = ShellQuote(cmd.path);
  for (const auto& arg : cmd.args) line += " " + ShellQuote(arg);
  return line;
}

std::string AdministratorScript(const run::Command& cmd) {
  return "do shell script " + errors::Quote(ShellCommandLine(cmd)) +
         " with administrator privileges";
}

errors::Status DecodeScriptResult(std::string_view json_text) {
  auto doc = nlohmann::json::parse(json_text, nullptr, false);
  if (!doc.is_object() || !doc.contains("status") || !doc["status"].is_number()) {
    return errors::Fail("decode script result: " + errors::Quote(json_text));
  }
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
    runner = script_runner;
  }
  return runner ? runner(source) : RunWithOsascript(source);
}

errors::Status RunAs(const run::Command& cmd, Platform platform) {
  if (platform == Platform::kDarwin) {
    auto script = AdministratorScript(cmd);
    spdlog::info("{}", script);
    return RunAppleScript(script);
  }
  run::Command privileged{.path = "pkexec", .args = {"/bin/sh", "-c", ShellCommandLine(cmd)}};
  spdlog::info("{}", ShellCommandLine(privileged));
  return StatusOf(run::ExecOutput(privileged));
}

}  // namespace varnix::runas
