// The redirector's controller against a stand-in sidecar that records how it was run.
#include "netfilter/netfilter.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace varnix::netfilter {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// A sidecar that records each run (arguments, dry-run and driver variables), ends a dry run with
// the code in "dry_exit", and otherwise keeps reading its standard input until it ends.
struct Sidecar {
  // The members depend on this order: the variable and the program path are both made from the
  // directory. Destruction runs the other way, so the variable is restored before the directory
  // goes.
  testing::TempDir dir;
  testing::ScopedEnv env{"SIDECAR_DIR", dir.path().string()};
  std::filesystem::path program = dir / "SocksRedirector";
  Sidecar() {
    // A dry run is told by its third argument, as in "--port 7890 -t"; a real run starts with
    // "-r". The real run notes its process id and then blocks in cat, so "eof" is written only if
    // its input is closed while it still lives.
    WriteFile(program, R"sh(#!/bin/sh
{ printf run; for a in "$@"; do printf ' %s' "$a"; done
  printf ' dry=%s driver=%s\n' "$NETFILTER_DRY_RUN" "$NETFILTER_DRIVER"; } >> "$SIDECAR_DIR/calls"
if [ "$3" = -t ]; then echo "dry run on $2"; exit "$(cat "$SIDECAR_DIR/dry_exit")"; fi
echo $$ > "$SIDECAR_DIR/pid"
cat > /dev/null
echo "input ended" > "$SIDECAR_DIR/eof"
)sh",
              true);
    DryRunExits(0);
  }
  // The script reads the code at each dry run, so a test can change it between two runs of the
  // same program.
  void DryRunExits(int code) { WriteFile(dir / "dry_exit", std::to_string(code)); }
  std::string Calls() const { return ReadFile(dir / "calls"); }
};

TEST(NetfilterTest, ExitCodesBecomeMessageKeys) {
  Sidecar sidecar;
  Netfilter netfilter(sidecar.program.string());
  // Codes 2 to 4 have message keys of their own; others, such as 7 and 1, keep the plain "exit
  // status" text.
  struct Case {
    int code;
    std::string error;
  } cases[] = {{2, kRebootRequired},
               {3, kInitEventHandler},
               {4, kFailedConnectDriver},
               {7, "exit status 7"},
               {1, "exit status 1"}};
  for (const auto& c : cases) {
    sidecar.DryRunExits(c.code);
    auto result = netfilter.Test(7890);
    // The output is returned with a failed status too.
    EXPECT_EQ(result.output, "dry run on 7890\n");
    ASSERT_FALSE(result.status) << c.code;
    EXPECT_EQ(result.status.error().Text(), c.error);
  }
  sidecar.DryRunExits(0);
  EXPECT_TRUE(netfilter.Test(7890).status);
  EXPECT_NE(sidecar.Calls().find("run --port 7890 -t dry=TRUE driver=nuvrelnetwork\n"),
            std::string::npos);
  // A program that cannot be started is reported through the status, like a failed run.
  EXPECT_FALSE(Netfilter("/nonexistent/SocksRedirector").Test(1).status);
}

TEST(NetfilterTest, AFailedDryRunStartsNothing) {
  Sidecar sidecar;
  sidecar.DryRunExits(2);
  Netfilter netfilter(sidecar.program.string());
  auto started = netfilter.Start("7890");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), kRebootRequired);
  // A real run is logged as "run -r", so its absence shows that Start ended after the dry run.
  EXPECT_EQ(sidecar.Calls().find("run -r"), std::string::npos);
  EXPECT_TRUE(netfilter.Stop());  // nothing started: nothing to stop
}

TEST(NetfilterTest, StartsWithItsInputKeptOpenUntilStopped) {
  Sidecar sidecar;
  Netfilter netfilter(sidecar.program.string());
  EXPECT_TRUE(netfilter.Stop());
  ASSERT_TRUE(netfilter.Start("7890"));
  // The script writes "calls" before "pid", so the log holds both runs once this file exists.
  ASSERT_TRUE(testing::Eventually([&] { return std::filesystem::exists(sidecar.dir / "pid"); }));
  auto calls = sidecar.Calls();
  // The number after "--port " (seven characters) is chosen by Start, so it is taken from the log;
  // the comparison below then asks for the same number in both runs.
  auto port = calls.substr(calls.find("--port ") + 7);
  port = port.substr(0, port.find(' '));
  EXPECT_EQ(calls, "run --port " + port + " -t dry=TRUE driver=nuvrelnetwork\n" +
                       "run -r 7890 -p clash.exe,clash-meta.exe,clash-meta-alpha.exe,"
                       "verge-mihomo.exe,verge-mihomo-alpha.exe --port " +
                       port + " dry= driver=nuvrelnetwork\n");

  int pid = std::stoi(ReadFile(sidecar.dir / "pid"));
  // Signal 0 is not delivered; it only asks whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  ASSERT_TRUE(netfilter.Stop());
  // A child that has ended but was not waited for still answers signal 0, so this also needs the
  // controller to reap it.
  EXPECT_TRUE(testing::Eventually([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_FALSE(std::filesystem::exists(sidecar.dir / "eof"));  // its input never ended
  EXPECT_FALSE(netfilter.Stop());                              // already finished
}

}  // namespace
}  // namespace varnix::netfilter
