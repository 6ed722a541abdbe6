/*
 * Checks that one log file collects what the process logs, prints and lets its children print.
 * InitLogOutputPath redirects the outputs and returns a function that undoes this, so each test
 * calls that function before it reads the file. The child descriptors follow the redirection, and
 * log records also become breadcrumbs for crash reports.
 */
#include "logging/logging.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <iostream>

#include "crash/safe.h"
#include "run/run.h"
#include "support/temp_dir.h"

namespace varnix::logging {
namespace {

using testing::ReadFile;
using testing::TempDir;

TEST(LogOutput, EverythingPrintedAndLoggedReachesTheFile) {
  TempDir dir;
  auto path = (dir / "main.log").string();
  auto close = InitLogOutputPath(path);
  ASSERT_TRUE(close) << close.error().Text();
  spdlog::info("AppVersion: {}", "810");
  spdlog::debug("dropped below info");
  std::cout << "printed line\n";
  std::cerr << "error line\n";
  // The shell writes to both of its outputs through the descriptors handed to it, so its text can
  // reach the file without passing through the C++ streams.
  auto child =
      run::RunWithOutputs({.path = "/bin/sh", .args = {"-c", "echo from child; echo oops >&2"}},
                          ChildStdoutFd(), ChildStderrFd());
  ASSERT_TRUE(child);
  (*close)();

  // Read after closing, when the outputs have been restored and the log is complete.
  auto text = ReadFile(path);
  EXPECT_NE(text.find("level=info msg=\"AppVersion: 810\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("time=\""), std::string::npos);
  // The level is info, so the debug record must not appear.
  EXPECT_EQ(text.find("dropped below info"), std::string::npos);
  for (auto line : {"printed line\n", "error line\n", "from child\n", "oops\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // After closing, the outputs are the process's own again.
  EXPECT_EQ(ChildStdoutFd(), 1);
  EXPECT_EQ(ChildStderrFd(), 2);
}

// Both rounds use the same path, and opening it again must discard the text of the round before.
TEST(LogOutput, EachStartBeginsAnEmptyLog) {
  TempDir dir;
  auto path = (dir / "main.log").string();
  for (auto run : {"first start", "second start"}) {
    auto close = InitLogOutputPath(path);
    ASSERT_TRUE(close);
    spdlog::info("{}", run);
    (*close)();
  }
  auto text = ReadFile(path);
  EXPECT_EQ(text.find("first start"), std::string::npos);
  EXPECT_NE(text.find("second start"), std::string::npos);
}

// The folder doesn't exist, so the file can't be created. The error carries the context and the
// system's reason, and children still get the process's own standard output.
TEST(LogOutput, FailureIsWrappedAndChangesNothing) {
  auto close = InitLogOutputPath("/nonexistent-dir/main.log");
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error().Text(),
            "Create output file: open /nonexistent-dir/main.log: no such file or directory");
  EXPECT_EQ(ChildStdoutFd(), 1);
}

TEST(LogOutput, InfoAndAboveBecomeBreadcrumbs) {
  TempDir dir;
  auto close = InitLogOutputPath((dir / "main.log").string());
  ASSERT_TRUE(close);
  spdlog::warn("disk almost full");
  spdlog::critical("cannot go on");
  (*close)();
  // Breadcrumbs can still be read after the log is closed.
  auto crumbs = crash::CurrentBreadcrumbs();
  // Records from earlier may be in the list as well, so the test asks for at least two and looks
  // at the last two.
  ASSERT_GE(crumbs.size(), 2u);
  const auto& warn = crumbs[crumbs.size() - 2];
  const auto& fatal = crumbs.back();
  EXPECT_EQ(warn.category, "log");
  EXPECT_EQ(warn.level, "warning");
  EXPECT_EQ(warn.message, "disk almost full");
  EXPECT_EQ(fatal.level, "fatal");
}

TEST(LogOutput, BreadcrumbLevels) {
  using spdlog::level::level_enum;
  std::pair<level_enum, const char*> cases[] = {
      {level_enum::critical, "fatal"}, {level_enum::err, "error"},   {level_enum::warn, "warning"},
      {level_enum::info, "info"},      {level_enum::debug, "debug"}, {level_enum::trace, "debug"},
  };
  // The six levels map to five names: critical becomes fatal, and debug and trace share "debug".
  for (auto [level, want] : cases) EXPECT_EQ(BreadcrumbLevel(level), want);
}

}  // namespace
}  // namespace varnix::logging
