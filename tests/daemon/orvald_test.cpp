// The built orvald serving on its fixed socket, in a private mount namespace with a /tmp of its
// own, and the caller policy against Debian's polkitd on a private system bus.
#include <gtest/gtest.h>

#include "support/child.h"
#include "support/temp_dir.h"

namespace varnix::daemon {
namespace {

using namespace std::chrono_literals;

// Runs `script` in a private mount namespace whose daemon socket folder, /tmp and /mnt are its
// own, with the built orvald, its core and its trust list copied to /mnt ("$0" is the daemon).
// Unless `wrapper` brings one, no system bus (so no polkit) is in sight.
testing::Finished InPrivateNamespace(const std::string& script, const std::string& home,
                                     std::vector<std::string> wrapper = {}) {
  auto setup = std::string(
      "mkdir -p /mnt /run/nuvrel-network && mount -t tmpfs tmpfs /mnt &&\n"
      "mount -t tmpfs tmpfs /run/nuvrel-network || exit 90\n"
      "if [ -z \"$OWN_SYSTEM_BUS\" ] && [ -d /run/dbus ]; then\n"
      "  mount -t tmpfs tmpfs /run/dbus || exit 90\n"
      "fi\n"
      "dir=\"$(dirname \"$0\")\"\n"
      "cp -p \"$0\" \"$dir/trusted-executables\" \"$dir/clash\" /mnt/ || exit 91\n"
      "mount -t tmpfs tmpfs /tmp || exit 90\n"
      "sock=/run/nuvrel-network/NuvrelNetworkService.sock\n"
      "wait_for_socket() {\n"
      "  for i in $(seq 100); do [ -S $sock ] && break; sleep 0.05; done\n"
      "}\n");
  std::vector<std::string> env{"HOME=" + home};
  if (!wrapper.empty()) env.emplace_back("OWN_SYSTEM_BUS=1");
  wrapper.insert(wrapper.end(), {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh",
                                 "-c", setup + script, ORVALD_BIN});
  auto program = wrapper.front();
  wrapper.erase(wrapper.begin());
  return testing::RunToEnd(program, wrapper, env, 60s);
}

TEST(Orvald, ServesOnItsSocketAndRefusesStrangers) {
  testing::TempDir home;
  // Without polkit's permission (no pkcheck says yes here) only the superuser is served.
  auto run = InPrivateNamespace(
      "touch $sock\n"  // a stale file from an earlier run
      "/mnt/orvald run & daemon=$!\n"
      "wait_for_socket\n"
      "stat -c %a $sock\n"
      "setpriv --reuid=65534 --regid=65534 --clear-groups "
      "curl -s --unix-socket $sock http://varnix_service/version; echo\n"
      "setpriv --reuid=65534 --regid=65534 --clear-groups "
      "curl -s -w ' %{http_code}' --unix-socket $sock http://varnix_service/clash/; echo\n"
      "curl -s -w ' %{http_code}' --unix-socket $sock http://varnix_service/clash/; echo\n"
      "kill $daemon; wait $daemon\n",
      home.path().string());
  if (run.status == 90) GTEST_SKIP() << run.err;
  EXPECT_EQ(run.out,
            "777\n"
            "{\"data\":{\"version\":3}}\n"
            "{\"error\":\"uid 65534 may not use this service: it needs an active local session "
            "(polkit: Error getting authority: Error initializing authority: Could not connect: No "
            "such file or directory)\"} 403\n"
            "{\"error\":\"clash not executed\"} 400\n")
      << run.err;
  EXPECT_EQ(
      testing::RunToEnd(ORVALD_BIN, {"something-else"}, {"HOME=" + home.path().string()}).status,
      0);
}

// Debian's polkit decides with the action file the package installs and a rule granting one
// desktop user (no login manager runs here, so no session is active: the rule stands in for the
// active session through which a real desktop grants the action). The granted user's app is
// served, another user is refused with polkit's reason, the superuser is served without asking.
TEST(Orvald, CallerPolicyFollowsPolkit) {
  testing::TempDir home;
  auto run = InPrivateNamespace(
      "cp \"$CONTROL_POLICY\" /usr/share/polkit-1/actions/ || exit 91\n"
      "for i in $(seq 100); do\n"
      "  pkaction --action-id com.nuvrelnetwork.daemon.control >/dev/null 2>&1 && break\n"
      "  sleep 0.05\n"
      "done\n"
      "/mnt/orvald run & daemon=$!\n"
      "wait_for_socket\n"
      "for uid in 4711 4712 0; do\n"
      "  printf '%s: ' $uid\n"
      "  setpriv --reuid=$uid --regid=$uid --clear-groups "
      "curl -s -w ' %{http_code}' --unix-socket $sock http://varnix_service/clash/; echo\n"
      "done\n"
      "kill $daemon; wait $daemon\n",
      home.path().string(),
      {"/usr/bin/env", std::string("CONTROL_POLICY=") + CONTROL_POLICY_FILE,
       PRIVATE_DESKTOP_USER_SCRIPT, "nuvreltest", "4711", home.path().string()});
  if (run.status == 90) GTEST_SKIP() << run.err;
  EXPECT_EQ(run.out,
            "4711: {\"error\":\"clash not executed\"} 400\n"
            "4712: {\"error\":\"uid 4712 may not use this service: it needs an active local "
            "session (polkit: Not authorized.)\"} 403\n"
            "0: {\"error\":\"clash not executed\"} 400\n")
      << run.err;
}

// The core never outlives the daemon that started it, however the daemon ends.
TEST(Orvald, TheCoreEndsWithTheDaemon) {
  testing::TempDir home;
  auto run = InPrivateNamespace(
      "/mnt/orvald run & daemon=$!\n"
      "wait_for_socket\n"
      "sleep 60 & app=$!\n"
      "port=$(python3 -c 'import socket; s = socket.socket(); s.bind((\"127.0.0.1\", 0)); "
      "print(s.getsockname()[1])')\n"
      "curl -s -o /dev/null -w '%{http_code}\\n' --unix-socket $sock "
      "-H 'Content-Type: application/json' --data '{\"bin_path\":\"/mnt/clash\","
      "\"config_dir\":\"/tmp\",\"config_file\":\"/tmp/config.yaml\",\"log_file\":\"/tmp/core.log\","
      "\"pid\":'$app',\"profile\":\"mode: rule\\n\",\"management_port\":'$port','"
      "'\"management_password\":\"pw\"}' http://varnix_service/clash/\n"
      "for i in $(seq 100); do core=$(pgrep -f '^/mnt/clash -m') && break; sleep 0.05; done\n"
      "[ -n \"$core\" ] && echo 'core runs'\n"
      "kill -KILL $daemon; wait $daemon\n"
      "for i in $(seq 40); do kill -0 $core 2>/dev/null || break; sleep 0.05; done\n"
      "kill -0 $core 2>/dev/null && echo 'core left running' || echo 'core gone'\n"
      "kill $app\n",
      home.path().string());
  if (run.status == 90) GTEST_SKIP() << run.err;
  EXPECT_EQ(run.out, "204\ncore runs\ncore gone\n") << run.err;
}

// Out of descriptors, the daemon stops accepting for a moment and serves again once connections
// close; it neither exits nor leaves its core.
TEST(Orvald, KeepsServingWhenOutOfDescriptors) {
  testing::TempDir home;
  auto run = InPrivateNamespace(
      "prlimit --nofile=24:24 /mnt/orvald run & daemon=$!\n"
      "wait_for_socket\n"
      "python3 - $sock <<'EOF'\n"
      "import socket, sys, time\n"
      "held = []\n"
      "for i in range(40):\n"
      "    s = socket.socket(socket.AF_UNIX)\n"
      "    s.connect(sys.argv[1])\n"
      "    held.append(s)\n"
      "time.sleep(1)\n"
      "for s in held: s.close()\n"
      "EOF\n"
      "sleep 0.5\n"
      "curl -s -w ' %{http_code}' --unix-socket $sock http://varnix_service/version; echo\n"
      "kill -0 $daemon && echo alive\n"
      "kill $daemon; wait $daemon\n"
      "grep -q 'pausing accepts' \"$HOME\"/.local/share/*/service.log && echo paused\n",
      home.path().string());
  if (run.status == 90) GTEST_SKIP() << run.err;
  EXPECT_EQ(run.out, "{\"data\":{\"version\":3}} 200\nalive\npaused\n") << run.err;
}

}  // namespace
}  // namespace varnix::daemon
