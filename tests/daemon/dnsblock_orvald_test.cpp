// The built orvald stopped or killed while blocking: the daemon itself, the next daemon or the
// service's removal puts the resolver file back. It runs in
// a mount and network namespace of its own, with its own socket folder, /tmp, /var/lib (the saved
// settings) and a file bound over /etc/resolv.conf, and is driven by curl over its socket.
#include <gtest/gtest.h>

#include "support/child.h"
#include "support/temp_dir.h"

namespace varnix::dnsblock {
namespace {

using namespace std::chrono_literals;

TEST(OrvaldDnsBlock, BlockingEndsWithTheDaemonOrTheService) {
  testing::TempDir home;
  // The daemon is copied out of the way first (the build may live in /tmp); curl, run by the
  // superuser, drives it.
  auto script = std::string(R"sh(
mkdir -p /mnt && mount -t tmpfs tmpfs /mnt || exit 90
cp -p "$0" /mnt/ || exit 91
mkdir -p /run/nuvrel-network && mount -t tmpfs tmpfs /run/nuvrel-network || exit 90
mount -t tmpfs tmpfs /tmp && mount -t tmpfs tmpfs /var/lib || exit 90
printf 'nameserver 192.0.2.53\nsearch example.test\n' > /mnt/resolv.conf
mount --bind /mnt/resolv.conf /etc/resolv.conf || exit 90
socket=/run/nuvrel-network/NuvrelNetworkService.sock
serve() {
  rm -f $socket
  /mnt/orvald run & daemon=$!
  for i in $(seq 200); do [ -S $socket ] && return; sleep 0.05; done
  echo "no socket"
}
serve
curl -s -X PUT -w '%{http_code}\n' --unix-socket $socket http://varnix_service/dnsblock/
cat /etc/resolv.conf
stat -c '%a %U' /var/lib/orvald/dnsblock.json
kill -KILL $daemon; wait $daemon
echo "killed"
cat /etc/resolv.conf
serve
cat /etc/resolv.conf
[ -e /var/lib/orvald/dnsblock.json ] && echo "saved settings left" || echo "saved settings gone"
curl -s -X PUT -w '%{http_code}\n' --unix-socket $socket http://varnix_service/dnsblock/
kill -TERM $daemon; wait $daemon
echo "stopped"
cat /etc/resolv.conf
[ -e /var/lib/orvald/dnsblock.json ] && echo "saved settings left" || echo "saved settings gone"
serve
curl -s -X PUT -w '%{http_code}\n' --unix-socket $socket http://varnix_service/dnsblock/
kill -KILL $daemon; wait $daemon
/mnt/orvald remove
echo "removed"
cat /etc/resolv.conf
[ -e /var/lib/orvald/dnsblock.json ] && echo "saved settings left" || echo "saved settings gone"
)sh");
  auto run = testing::RunToEnd(
      "/usr/bin/unshare",
      {"-m", "-n", "--propagation", "private", "/bin/sh", "-c", script, ORVALD_BIN},
      {"HOME=" + home.path().string()}, 60s);
  if (run.status == 90 || run.err.find("unshare failed") != std::string::npos) {
    GTEST_SKIP() << run.err;
  }
  EXPECT_EQ(run.out,
            "204\n"
            "# DNS blocking is on: the previous file comes back when it is switched off.\n"
            "nameserver 1.0.0.1\n"
            "600 root\n"
            "killed\n"
            "# DNS blocking is on: the previous file comes back when it is switched off.\n"
            "nameserver 1.0.0.1\n"
            "nameserver 192.0.2.53\n"
            "search example.test\n"
            "saved settings gone\n"
            // A daemon stopped while blocking puts the servers back itself.
            "204\n"
            "stopped\n"
            "nameserver 192.0.2.53\n"
            "search example.test\n"
            "saved settings gone\n"
            // Removing the service after a daemon was killed while blocking puts them back too.
            "204\n"
            "removed\n"
            "nameserver 192.0.2.53\n"
            "search example.test\n"
            "saved settings gone\n")
      << run.err;
}

}  // namespace
}  // namespace varnix::dnsblock
