// The Linux blocker against the real facilities: the resolver file (a temporary one, or a file
// bound over /etc/resolv.conf in a mount namespace of the test's own), links made in a network
// namespace of its own, and rtnetlink. Where systemd-resolved cannot run, a stand-in resolvectl
// keeps each link's settings in a temporary folder and notes every call.
#include "dnsblock/dnsblock_linux.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/child.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace varnix::dnsblock {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Marks the inner run. InOwnNamespaces sets it for the copy it starts and returns true where it
// finds it, whatever its value. Without it each copy would start another one.
constexpr const char* kInNamespaces = "DNSBLOCK_TEST_IN_NAMESPACES";

// In the test process: runs the current test again in a mount and network namespace of its own
// and checks that it passed there; false. In that run: true.
bool InOwnNamespaces() {
  if (std::getenv(kInNamespaces)) return true;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // The link to the test program is read here because in the child /proc/self/exe would name
  // unshare itself. Private propagation keeps the mounts a test makes from reaching the host.
  auto run = testing::RunToEnd(
      "/usr/bin/unshare",
      {"-m", "-n", "--propagation", "private", std::filesystem::read_symlink("/proc/self/exe"),
       fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name())},
      {std::string(kInNamespaces) + "=1"}, 60s);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // An exit status of 0 is not enough: a run whose filter matches no test, or whose test was
  // skipped, also ends with 0. The output must say that one test passed.
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  return false;
}

// Splits the command at white space, so no argument can hold a space: "link add eth7 type veth
// peer name eth8" becomes eight arguments. The ASSERT leaves only this function; the calling test
// is marked failed but goes on.
void Ip(const std::string& command) {
  std::vector<std::string> args;
  std::istringstream words(command);
  for (std::string word; words >> word;) args.push_back(word);
  auto run = testing::RunToEnd("/sbin/ip", args);
  ASSERT_EQ(run.status, 0) << "ip " << command << ": " << run.err;
}

// Follows links, as stat does, and gives "none" where that fails. A file with mode 0640 owned by
// the superuser gives "640 uid 0".
std::string Mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "none";
  return fmt::format("{:o} uid {}", info.st_mode & 07777, info.st_uid);
}

constexpr const char* kBlocked =
    "# DNS blocking is on: the previous file comes back when it is switched off.\n"
    "nameserver 1.0.0.1\n";
// Holds a comment and a search line besides the server, so putting back the servers alone would
// not pass the comparison.
constexpr const char* kOriginal = "# from the network\nnameserver 192.168.1.1\nsearch home.test\n";

// dir must stay before paths, which is built from it. The folder for the saved settings does not
// exist yet, so a blocker has to make it, and a test can put something in its way.
struct Root {
  TempDir dir;
  Paths paths{dir / "var/lib/orvald/dnsblock.json", dir / "etc/resolv.conf"};
  Root() { std::filesystem::create_directories(dir / "var/lib"); }
};

TEST(LinuxResolvConf, BlocksAndPutsBackTheFileAsItWas) {
  struct Case {
    const char* what;
    std::function<void(const Root&)> make;
    std::function<void(const Root&)> check;
  } cases[] = {
      {"a file",
       [](const Root& root) {
         // The mode differs from the usual 0644, so the check shows that the permissions come back
         // along with the text.
         WriteFile(root.paths.resolv_conf, kOriginal);
         ::chmod(root.paths.resolv_conf.c_str(), 0640);
       },
       [](const Root& root) {
         EXPECT_EQ(ReadFile(root.paths.resolv_conf), kOriginal);
         EXPECT_EQ(Mode(root.paths.resolv_conf), fmt::format("640 uid {}", ::getuid()));
       }},
      {"a link",
       [](const Root& root) {
         WriteFile(root.dir / "run/resolvconf/resolv.conf", kOriginal);
         std::filesystem::create_symlink("../run/resolvconf/resolv.conf", root.paths.resolv_conf);
       },
       [](const Root& root) {
         // The link must come back as a link with the same relative target. A plain file with the
         // right text in its place would fail here.
         EXPECT_EQ(std::filesystem::read_symlink(root.paths.resolv_conf),
                   "../run/resolvconf/resolv.conf");
         EXPECT_EQ(ReadFile(root.dir / "run/resolvconf/resolv.conf"), kOriginal);
       }},
      {"no file", [](const Root&) {},
       [](const Root& root) { EXPECT_FALSE(std::filesystem::exists(root.paths.resolv_conf)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Root root;
    std::filesystem::create_directories(root.dir / "etc");
    c.make(root);
    linuxDnsBlocker blocker(root.paths);
    ASSERT_TRUE(blocker.Start("tun0"));
    EXPECT_EQ(ReadFile(root.paths.resolv_conf), kBlocked);
    EXPECT_EQ(Mode(root.paths.saved), fmt::format("600 uid {}", ::getuid()));
    // Saving again here would record the blocking text as the original, and Stop would then put
    // that back.
    ASSERT_TRUE(blocker.Start("tun0"));  // a second start keeps what the first saved
    ASSERT_TRUE(blocker.Stop());
    c.check(root);
    EXPECT_FALSE(std::filesystem::exists(root.paths.saved));
    for (const auto& entry : std::filesystem::directory_iterator(root.dir / "etc")) {
      EXPECT_EQ(entry.path().filename(), "resolv.conf");  // no temporary file left
    }
  }
}

TEST(LinuxResolvConf, SavedFileOutlivesTheBlockerThatWroteIt) {
  Root root;
  WriteFile(root.paths.resolv_conf, kOriginal);
  {
    linuxDnsBlocker dying(root.paths);
    ASSERT_TRUE(dying.Start("tun0"));
  }  // ends without Stop, as a killed daemon would
  EXPECT_EQ(ReadFile(root.paths.resolv_conf), kBlocked);
  // Making the blocker is what restores the file: neither Start nor Stop has been called on it
  // yet. The Stop below then finds nothing saved, succeeds and changes nothing.
  linuxDnsBlocker next(root.paths);
  EXPECT_EQ(ReadFile(root.paths.resolv_conf), kOriginal);
  EXPECT_FALSE(std::filesystem::exists(root.paths.saved));
  EXPECT_TRUE(next.Stop());
  EXPECT_EQ(ReadFile(root.paths.resolv_conf), kOriginal);
}

TEST(LinuxResolvConf, AFileThatCannotBeSavedLeavesTheResolverAlone) {
  Root root;
  WriteFile(root.paths.resolv_conf, kOriginal);
  // A plain file in place of the folder stops even the superuser from saving there, which
  // permissions would not. Start has to save before it touches the resolver file, or this failure
  // would lose the original.
  WriteFile(root.dir / "var/lib/orvald", "a file where the folder belongs");
  linuxDnsBlocker blocker(root.paths);
  auto started = blocker.Start("tun0");
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().Text().find("keep the DNS settings: "), std::string::npos)
      << started.error().Text();
  EXPECT_EQ(ReadFile(root.paths.resolv_conf), kOriginal);
  EXPECT_TRUE(blocker.Stop());
  EXPECT_EQ(ReadFile(root.paths.resolv_conf), kOriginal);
}

// The four texts fail at different depths: a number where the file's text belongs, an unknown
// strategy, no strategy at all, and JSON that is cut off.
TEST(LinuxResolvConf, SavedSettingsOfTheWrongShapeAreLeftAlone) {
  for (const char* bad :
       {"{\"strategy\": \"resolv.conf\", \"saved\": {\"resolv.conf\": {\"text\": 5}}}",
        "{\"strategy\": \"other\", \"saved\": {}}", "{\"saved\": []}", "[1"}) {
    Root root;
    WriteFile(root.paths.resolv_conf, kOriginal);
    WriteFile(root.paths.saved, bad);
    linuxDnsBlocker blocker(root.paths);
    EXPECT_EQ(ReadFile(root.paths.resolv_conf), kOriginal) << bad;
    EXPECT_EQ(ReadFile(root.paths.saved), bad);
    // If the bad file counted as settings already saved, Start would keep it, as a second Start
    // does, and Stop could not bring the original back.
    ASSERT_TRUE(blocker.Start("tun0")) << bad;  // and blocking works as usual
    ASSERT_TRUE(blocker.Stop());
    EXPECT_EQ(ReadFile(root.paths.resolv_conf), kOriginal) << bad;
  }
}

// /etc/resolv.conf itself, a file bound over it (so it cannot be renamed over, as in containers):
// a new link re-applies the blocking after something rewrote the file.
TEST(LinuxResolvConf, ANewLinkReappliesBlockingOverARewrittenFile) {
  if (!InOwnNamespaces()) return;
  TempDir dir;
  WriteFile(dir / "resolv.conf", kOriginal);
  ASSERT_EQ(::mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr),
            0);
  auto blocker =
      std::make_shared<linuxDnsBlocker>(Paths{dir / "saved/dnsblock.json", "/etc/resolv.conf"});
  blocker->StartWatching();
  ASSERT_TRUE(blocker->Start("tun0"));
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kBlocked);

  // A DHCP client writes what the new network offers.
  WriteFile("/etc/resolv.conf", "nameserver 10.9.9.9\n");
  // The new link is the trigger, not the write above. A veth pair brings two links, so blocking
  // may be applied twice, and the second time must not save the blocking text as the original.
  Ip("link add veth0 type veth peer name veth1");
  ASSERT_TRUE(Eventually([] { return ReadFile("/etc/resolv.conf") == kBlocked; }));
  ASSERT_TRUE(blocker->Stop());
  // Stop gives back what the DHCP client wrote, not kOriginal: applying the blocking again also
  // saved the newer file.
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver 10.9.9.9\n");
}

// With only a link name, dns and domain print the stored value, as in "Link 9 (eth7): home.test";
// with more arguments they store them, and a single empty argument clears the value. A link that
// ip does not know fails with 1. Brackets around each noted argument make an empty one visible as
// [].
constexpr const char* kResolvectl = R"sh(#!/bin/sh
S="$DNSBLOCK_STANDIN_STATE"
{ printf resolvectl; for a in "$@"; do printf ' [%s]' "$a"; done; echo; } >> "$S/calls"
case "$1" in
  status) echo "Global"; exit 0 ;;
  dns|domain)
    ip link show dev "$2" >/dev/null 2>&1 || { echo "Failed to resolve interface \"$2\""; exit 1; }
    f="$S/$2.$1"
    if [ $# -eq 2 ]; then printf 'Link 9 (%s): %s\n' "$2" "$(cat "$f" 2>/dev/null)"; exit 0; fi
    shift 2
    if [ $# -eq 1 ] && [ -z "$1" ]; then : > "$f"; else echo "$*" > "$f"; fi ;;
  *) exit 1 ;;
esac
)sh";

TEST(LinuxResolved, EveryLinkAndEachNewOneSendsAllLookupsToTheBlockServer) {
  if (!InOwnNamespaces()) return;
  TempDir bin, state;
  WriteFile(bin / "resolvectl", kResolvectl, true);
  testing::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  testing::ScopedEnv state_env("DNSBLOCK_STANDIN_STATE", state.path().string());
  Root root;
  WriteFile(root.paths.resolv_conf, "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
  Ip("link add eth7 type veth peer name eth8");
  Ip("tuntap add dev tun0 mode tun");
  Ip("tuntap add dev utun3 mode tun");  // a device the core named itself
  // eth7 has settings to bring back, one of them an address with a link scope, while eth8 has none
  // and must end up cleared.
  WriteFile(state / "eth7.dns", "192.168.1.1 fe80::1%eth7\n");
  WriteFile(state / "eth7.domain", "home.test\n");
  auto link = [&](const std::string& name) {
    return ReadFile(state / (name + ".dns")) + ReadFile(state / (name + ".domain"));
  };

  auto blocker = std::make_shared<linuxDnsBlocker>(root.paths);
  blocker->StartWatching();
  ASSERT_TRUE(blocker->Start("tun0"));
  // The domain "~." makes systemd-resolved send lookups for every name to this link's server.
  EXPECT_EQ(link("eth7"), "1.0.0.1\n~.\n");
  EXPECT_EQ(link("eth8"), "1.0.0.1\n~.\n");
  for (const char* name : {"tun0", "utun3", "lo"}) {
    EXPECT_EQ(link(name), "") << name << ": the tunnel's and the loopback are left alone";
  }

  Ip("link add veth0 type veth peer name veth1");
  EXPECT_TRUE(Eventually([&] { return link("veth0") == "1.0.0.1\n~.\n"; }));
  EXPECT_TRUE(Eventually([&] { return link("veth1") == "1.0.0.1\n~.\n"; }));

  ASSERT_TRUE(blocker->Stop());
  EXPECT_EQ(link("eth7"), "192.168.1.1 fe80::1%eth7\nhome.test\n");
  for (const char* name : {"eth8", "veth0", "veth1"}) EXPECT_EQ(link(name), "") << name;
  // The empty argument matters: "resolvectl dns eth8" without it only asks for the servers and
  // would leave the block server in place.
  EXPECT_NE(ReadFile(state / "calls").find("resolvectl [dns] [eth8] []\n"), std::string::npos);
  EXPECT_EQ(ReadFile(root.paths.resolv_conf), "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
}

TEST(LinuxDetection, ResolvedOnlyWhereItAnswersAndTheResolverFileLeadsToIt) {
  TempDir bin;
  // Takes its exit status for "status" from the file resolvectl.status beside it, which each case
  // rewrites; other commands fail.
  WriteFile(bin / "resolvectl", "#!/bin/sh\n[ \"$1\" = status ] && exit \"$(cat \"$0.status\")\"\n",
            true);
  testing::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  struct Case {
    const char* resolv_conf;
    bool link;
    const char* status;
    const char* want;
  } cases[] = {
      {"nameserver 127.0.0.53\n", false, "0", kResolvedName},
      {"../run/systemd/resolve/stub-resolv.conf", true, "0", kResolvedName},
      {"../run/systemd/resolve/stub-resolv.conf", true, "1", kResolvConfName},
      {"nameserver 192.168.1.1\n", false, "0", kResolvConfName},
  };
  for (const auto& c : cases) {
    Root root;
    std::filesystem::create_directories(root.dir / "etc");
    if (c.link) {
      // The target is never created, so detection has to go by where the link points and not by
      // what can be read through it.
      std::filesystem::create_symlink(c.resolv_conf, root.paths.resolv_conf);
    } else {
      WriteFile(root.paths.resolv_conf, c.resolv_conf);
    }
    WriteFile(bin / "resolvectl.status", c.status);
    EXPECT_EQ(DetectStrategy(root.paths)->Name(), c.want) << c.resolv_conf << " " << c.status;
  }
}

}  // namespace
}  // namespace varnix::dnsblock
