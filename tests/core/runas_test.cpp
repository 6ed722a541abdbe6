#include "runas/runas.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace varnix::runas {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Paths and arguments that a careless quoting would split, expand or end early.
const std::vector<std::string> kAwkwardWords = {
    "it's", "say \"hi\"", "$HOME", "`id`", "a\\b", "two  spaces", "", "semi;colon", "new\nline"};

// A folder with a program that writes each argument it gets on a line of its own.
struct ArgsRecorder {
  TempDir dir;
  std::filesystem::path program = dir / "it's a \"tool\" $X `y`" / "record";
  std::filesystem::path output = dir / "args.txt";
  ArgsRecorder() {
    WriteFile(program,
              "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done > \"$ARGS_OUT\"\n",
              true);
  }
  std::vector<std::string> Recorded() const {
    std::vector<std::string> words;
    std::string text = ReadFile(output), word;
    for (char c : text) {
      if (c == '\0') {
        words.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    return words;
  }
  run::Command Command() const { return {.path = program.string(), .args = kAwkwardWords}; }
  std::vector<std::string> Expected() const {
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), kAwkwardWords.begin(), kAwkwardWords.end());
    return all;
  }
};

// Undoes the "%q" quoting of a string.
std::string Unquote(std::string_view quoted) {
  std::string out;
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] != '\\') {
      out += quoted[i];
      continue;
    }
    char c = quoted[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'x':
        out += static_cast<char>(std::stoi(std::string(quoted.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      default:
        out += c;
    }
  }
  return out;
}

TEST(ShellQuote, OneWordPerElement) {
  std::pair<const char*, const char*> cases[] = {
      {"plain", "'plain'"}, {"it's", "'it'\\''s'"}, {"", "''"}, {"$x `y`", "'$x `y`'"}};
  for (auto [word, want] : cases) EXPECT_EQ(ShellQuote(word), want);
  EXPECT_EQ(ShellCommandLine({.path = "/bin/orvald", .args = {"install"}}),
            "'/bin/orvald' 'install'");
}

TEST(AdministratorScript, ExactText) {
  EXPECT_EQ(
      AdministratorScript(
          {.path = "/Applications/N.app/Contents/Resources/orvald", .args = {"install"}}),
      R"(do shell script "'/Applications/N.app/Contents/Resources/orvald' 'install'" with administrator privileges)");
  EXPECT_EQ(AdministratorScript({.path = "/a\"b\\c"}),
            R"(do shell script "'/a\"b\\c'" with administrator privileges)");
}

TEST(RunAs, DarwinScriptReachesTheShellUnchanged) {
  ArgsRecorder recorder;
  testing::ScopedEnv out("ARGS_OUT", recorder.output.string());
  std::string seen_script;
  // Stands in for the system's script runner: runs the quoted shell line with sh.
  SetScriptRunner([&](std::string_view script) -> errors::Status {
    seen_script = script;
    const std::string prefix = "do shell script ", suffix = " with administrator privileges";
    auto quoted = script.substr(prefix.size(), script.size() - prefix.size() - suffix.size());
    auto result = run::ExecOutput({.path = "/bin/sh", .args = {"-c", Unquote(quoted)}});
    return result.status;
  });
  auto status = RunAs(recorder.Command(), Platform::kDarwin);
  SetScriptRunner(nullptr);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_TRUE(seen_script.starts_with("do shell script \"'"));
  EXPECT_EQ(recorder.Recorded(), recorder.Expected());
}

TEST(RunAs, DarwinCancelCarriesTheScriptMessage) {
  SetScriptRunner([](std::string_view) {
    return DecodeScriptResult(R"({"status": 0, "error": "User canceled."})");
  });
  auto status = RunAs({.path = "/x"}, Platform::kDarwin);
  SetScriptRunner(nullptr);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "User canceled.");
  EXPECT_NE(status.error().StackTrace(), nullptr);
}

TEST(RunAs, ScriptResults) {
  EXPECT_TRUE(DecodeScriptResult(R"({"status": 1})"));
  EXPECT_TRUE(DecodeScriptResult("{\n  \"status\" : 1\n}"));
  auto no_text = DecodeScriptResult(R"({"status": 0})");
  ASSERT_FALSE(no_text);
  EXPECT_EQ(no_text.error().Text(), "");
  EXPECT_FALSE(DecodeScriptResult("{}"));
  EXPECT_FALSE(DecodeScriptResult("not json"));
}

// A stand-in for pkexec first on PATH: runs its command as is, or refuses like a dismissed prompt.
struct FakePkexec {
  TempDir bin;
  testing::ScopedEnv path;
  explicit FakePkexec(const std::string& body)
      : path("PATH", (bin.path().string() + ":" + std::getenv("PATH"))) {
    WriteFile(bin / "pkexec", "#!/bin/sh\n" + body, true);
  }
};

TEST(RunAs, LinuxCommandLineReachesTheShellUnchanged) {
  ArgsRecorder recorder;
  testing::ScopedEnv out("ARGS_OUT", recorder.output.string());
  FakePkexec pkexec("exec \"$@\"\n");
  auto status = RunAs(recorder.Command(), Platform::kLinux);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(recorder.Recorded(), recorder.Expected());
}

TEST(RunAs, LinuxDismissedPromptIsTheError) {
  FakePkexec pkexec(
      "echo 'Error executing command as another user: Request dismissed' >&2\nexit 126\n");
  auto status = RunAs({.path = "/bin/true"}, Platform::kLinux);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "Error executing command as another user: Request dismissed");
}

}  // namespace
}  // namespace varnix::runas
