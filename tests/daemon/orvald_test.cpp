// The built orvald serving on its fixed socket, in a private mount namespace with a /tmp of its
// own.
#include <gtest/gtest.h>

#include "support/child.h"
#include "support/temp_dir.h"

namespace varnix::service {
namespace {

using namespace std::chrono_literals;

TEST(Orvald, ServesOnItsSocketAndRefusesStrangers) {
  testing::TempDir home;
  // curl stands for a program that is not one of ours.
  // The daemon and its trust list are copied out of the way first: the build may live in /tmp.
  auto script = std::string(
      "mkdir -p /mnt && mount -t tmpfs tmpfs /mnt || exit 90\n"
      "cp -p \"$0\" \"$(dirname \"$0\")/trusted-executables\" /mnt/ || exit 91\n"
      "mount -t tmpfs tmpfs /tmp || exit 90\n"
      "touch /tmp/NuvrelNetworkService.sock\n"  // a stale file from an earlier run
      "/mnt/orvald run & daemon=$!\n"
      "for i in $(seq 100); do [ -S /tmp/NuvrelNetworkService.sock ] && break; sleep 0.05; done\n"
      "stat -c %a /tmp/NuvrelNetworkService.sock\n"
      "curl -s --unix-socket /tmp/NuvrelNetworkService.sock http://varnix_service/version; echo\n"
      "curl -s -w ' %{http_code}' --unix-socket /tmp/NuvrelNetworkService.sock "
      "http://varnix_service/clash/; echo\n"
      "kill $daemon; wait $daemon\n");
  auto run = testing::RunToEnd(
      "/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/sh", "-c", script, ORVALD_BIN},
      {"HOME=" + home.path().string()}, 30s);
  if (run.status == 90 || run.err.find("unshare failed") != std::string::npos)
    GTEST_SKIP() << run.err;
  EXPECT_EQ(run.out,
            "777\n"
            "{\"data\":{\"version\":3}}\n"
            "{\"error\":\"the connecting program is not an executable of this product\"} 403\n")
      << run.err;
  EXPECT_EQ(
      testing::RunToEnd(ORVALD_BIN, {"something-else"}, {"HOME=" + home.path().string()}).status,
      0);
}

}  // namespace
}  // namespace varnix::service
