// The daemon as an attacker meets it: requests from other local users (real processes run with
// other uids), runs that belong to someone else, paths that point where the caller may not go,
// and clients that hold connections or send too much. Served for real on a socket of the test's
// own; polkit's answer comes from a stand-in `pkcheck` that grants two "logged-in" users.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "daemon/live_daemon.h"
#include "http/client.h"
#include "run/run.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace varnix::daemon {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr uid_t kOwner = 4242;      // has an active session: starts the core
constexpr uid_t kNeighbour = 4343;  // has an active session too, but the run is not theirs
constexpr uid_t kStranger = 65534;  // no session
constexpr uid_t kHung = 4444;       // polkit never answers for this one

struct Answer {
  int status = 0;
  std::string body;
};

class DaemonUnderAttack : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs superuser rights to act as other users";
    ::chmod(dir.path().c_str(), 0755);
    WriteFile(dir / "bin/pkcheck",
              "#!/bin/sh\n"
              "# --action-id ACTION --process PID,START,UID\n"
              "case \"${4##*,}\" in 4242|4343) exit 0 ;; 4444) sleep 30; exit 0 ;;\n"
              "*) echo 'Not authorized.'; exit 1 ;; esac\n",
              true);
    WriteFile(dir / "clash", "#!/bin/sh\necho core started\nexec sleep 61\n", true);
    for (uid_t uid : {kOwner, kNeighbour}) {
      auto home = Home(uid);
      std::filesystem::create_directories(home);
      ::chown(home.c_str(), uid, uid);
    }
    WriteFile(dir / "root-only", "secret\n");
    ::chmod((dir / "root-only").c_str(), 0600);
    daemon = std::make_unique<testing::LiveDaemon>(dir.path(), (dir / "clash").string());
  }

  void TearDown() override {
    daemon.reset();
    app.Signal(SIGKILL);
    app.Wait(5s);
  }

  std::filesystem::path Home(uid_t uid) const { return dir / ("home" + std::to_string(uid)); }

  // Unique to this run, so that a scan of every process finds it only where this run leaked it
  // (other suites running alongside pass secrets of their own to their servers).
  const std::string secret = "run-secret-" + std::to_string(std::random_device{}());

  // A start for `uid` with its files in its own folder unless given.
  nlohmann::json Run(uid_t uid) const {
    auto home = Home(uid);
    return daemonapi::ClashData{.BinaryPath = (dir / "clash").string(),
                                .ConfigDir = home.string(),
                                .ConfigFile = (home / "config.yaml").string(),
                                .LogFile = (home / "core.log").string(),
                                .Process = app.pid(),
                                .Profile = "mixed-port: 0\n",
                                .ManagementPort = 9090,
                                .ManagementPassword = secret};
  }

  // A request made by a process of `uid` (curl run with that user's ids and no other groups).
  Answer As(uid_t uid, const std::string& method, const std::string& path,
            const std::string& body = "") const {
    std::vector<std::string> args{"--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(uid),
                                  "--clear-groups",
                                  "curl",
                                  "-s",
                                  "--max-time",
                                  "15",
                                  "-w",
                                  "\n%{http_code}",
                                  "-X",
                                  method,
                                  "--unix-socket",
                                  daemon->socket()};
    if (!body.empty()) {
      for (const char* arg : {"-H", "Content-Type: application/json", "--data-binary"}) {
        args.emplace_back(arg);
      }
      args.push_back(body);
    }
    args.push_back("http://varnix_service" + path);
    auto run = testing::RunToEnd("/usr/bin/setpriv", args);
    auto split = run.out.rfind('\n');
    if (split == std::string::npos) return {};
    return {std::atoi(run.out.c_str() + split + 1), run.out.substr(0, split)};
  }

  pid_t CorePid() const {
    auto out = run::ExecOutput(
        {.path = "pgrep", .args = {"-f", "sleep 61", "-P", std::to_string(::getpid())}});
    return out.status ? std::stoi(out.text) : -1;
  }

  TempDir dir;
  testing::ScopedEnv search_path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
  // The owner's app.
  testing::Child app{"/usr/bin/setpriv",
                     {"--reuid=4242", "--regid=4242", "--clear-groups", "sleep", "60"}};
  std::unique_ptr<testing::LiveDaemon> daemon;
};

struct Case {
  uid_t uid;
  const char* method;
  const char* path;
  int status;
};

void ExpectAnswers(const DaemonUnderAttack& test, std::initializer_list<Case> cases,
                   const std::string& body) {
  for (const auto& c : cases) {
    bool posts = std::string(c.method) == "POST";
    auto answer = test.As(c.uid, c.method, c.path, posts ? body : "");
    EXPECT_EQ(answer.status, c.status)
        << "uid " << c.uid << " " << c.method << " " << c.path << ": " << answer.body;
    if (c.status >= 400) {
      EXPECT_TRUE(answer.body.starts_with(R"({"error":")")) << answer.body;
    }
  }
}

TEST_F(DaemonUnderAttack, WhoMayDoWhat) {
  auto start = Run(kOwner).dump();
  // Nobody's run yet: a user without a session gets nothing but the version.
  ExpectAnswers(*this,
                {{kStranger, "GET", "/version", 200},
                 {kStranger, "GET", "/clash/", 403},
                 {kStranger, "POST", "/clash/", 403},
                 {kStranger, "DELETE", "/clash/", 403},
                 {kStranger, "PUT", "/dnsblock/", 403},
                 {kStranger, "DELETE", "/dnsblock/", 403},
                 // DNS blocking serves a running core: none runs yet.
                 {kOwner, "PUT", "/dnsblock/", 409},
                 {kOwner, "POST", "/clash/", 204}},
                start);
  ASSERT_TRUE(Eventually([&] { return CorePid() > 0; }));
  // The owner's run: another user, even one with a session, can neither see nor end it.
  ExpectAnswers(*this,
                {{kNeighbour, "GET", "/clash/", 403},
                 {kNeighbour, "DELETE", "/clash/", 403},
                 {kNeighbour, "POST", "/clash/", 409},
                 {kNeighbour, "PUT", "/dnsblock/", 403},
                 {kNeighbour, "DELETE", "/dnsblock/", 403},
                 {kStranger, "GET", "/clash/", 403},
                 {kOwner, "GET", "/clash/", 200}},
                Run(kNeighbour).dump());
  auto seen = As(kOwner, "GET", "/clash/");
  EXPECT_EQ(nlohmann::json::parse(seen.body)["data"]["management_password"], secret);
  EXPECT_TRUE(daemon->blocker()->Calls().empty());
  EXPECT_EQ(ReadFile(Home(kOwner) / "config.yaml"),
            "mixed-port: 0\nexternal-controller: 127.0.0.1:9090\nsecret: \"" + secret + "\"\n");
  EXPECT_FALSE(std::filesystem::exists(Home(kNeighbour) / "config.yaml"));

  // The superuser may look and stop.
  http::Client root({.unix_socket = daemon->socket()});
  EXPECT_EQ(root.Do({.url = "http://x/clash/"})->status, 200);
  pid_t core = CorePid();
  EXPECT_EQ(root.Do({.method = "DELETE", .url = "http://x/clash/"})->status, 204);
  EXPECT_TRUE(Eventually([&] { return ::kill(core, 0) != 0; }));
}

// "Key: value" lines of /proc/PID/status.
std::string StatusField(pid_t pid, const std::string& key) {
  auto status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("\n" + key + ":");
  if (at == std::string::npos) return "";
  auto start = status.find_first_not_of(" \t", at + key.size() + 2);
  auto value = status.substr(start, status.find('\n', start) - start);
  return value.substr(0, value.find_last_not_of(" \t") + 1);
}

TEST_F(DaemonUnderAttack, TheCoreRunsAsItsOwnerWithNetworkCapabilitiesOnly) {
  ASSERT_EQ(As(kOwner, "POST", "/clash/", Run(kOwner).dump()).status, 204);
  ASSERT_TRUE(Eventually([&] { return CorePid() > 0; }));
  pid_t core = CorePid();
  EXPECT_EQ(StatusField(core, "Uid"), "4242\t4242\t4242\t4242");
  EXPECT_EQ(StatusField(core, "Gid"), "4242\t4242\t4242\t4242");
  EXPECT_EQ(StatusField(core, "Groups"), "4242");
  // CAP_NET_ADMIN (12) and CAP_NET_RAW (13); no CAP_NET_BIND_SERVICE: no port below 1024.
  EXPECT_EQ(StatusField(core, "CapEff"), "0000000000003000");
  EXPECT_EQ(StatusField(core, "CapPrm"), "0000000000003000");
  EXPECT_EQ(StatusField(core, "CapAmb"), "0000000000003000");
  EXPECT_EQ(StatusField(core, "CapBnd"), "0000000000003000");
  EXPECT_EQ(StatusField(core, "NoNewPrivs"), "1");
  // Its standard streams and the program it was given: nothing of the daemon's.
  std::set<std::string> descriptors;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(core) + "/fd")) {
    descriptors.insert(entry.path().filename());
  }
  EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2", "3"}));
  // The profile (the nodes' credentials) and the log are for their owner's eyes only.
  for (const char* name : {"core.log", "config.yaml"}) {
    struct stat st {};
    ::stat((Home(kOwner) / name).c_str(), &st);
    EXPECT_EQ(st.st_uid, kOwner) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(ReadFile(Home(kOwner) / "core.log"), "core started\n");
}

TEST_F(DaemonUnderAttack, PathsTheCallerMayNotUseChangeNothing) {
  auto home = Home(kOwner);
  ::mkfifo((home / "fifo").c_str(), 0644);
  ::chown((home / "fifo").c_str(), kOwner, kOwner);
  std::filesystem::create_symlink(dir / "root-only", home / "link");
  std::filesystem::create_directory(dir / "root-dir");
  ::chmod((dir / "root-dir").c_str(), 0700);
  // A folder of the owner's that points into root's files.
  std::filesystem::create_directory_symlink(dir / "root-dir", home / "swapped");
  struct Bad {
    const char* key;
    std::string path;
    const char* error;
  } cases[] = {
      {"config_file", (dir / "root-only").string(), "permission denied"},
      {"config_file", (home / "link").string(), "permission denied"},
      {"config_file", (home / "fifo").string(), "no such device or address"},
      {"config_file", home.string(), "is a directory"},
      {"config_file", "/proc/self/fd/3", ""},
      {"config_file", "/proc/self/fd/9", "no such file or directory"},
      {"config_file", (home / "swapped/config.yaml").string(), "permission denied"},
      {"log_file", (dir / "root-only").string(), "permission denied"},
      {"log_file", (home / "fifo").string(), "no such device or address"},
      {"bin_path", (home / "fifo").string(), "not a regular file"},
      {"bin_path", (dir / "root-only").string(), "permission denied"},
      {"bin_path", "/bin/sleep", "is not the core of this service"},
  };
  for (const auto& c : cases) {
    auto body = Run(kOwner);
    body[c.key] = c.path;
    auto began = std::chrono::steady_clock::now();
    auto answer = As(kOwner, "POST", "/clash/", body.dump());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 6s) << c.key << " " << c.path;
    EXPECT_GE(answer.status, 403) << c.key << " " << c.path;
    EXPECT_NE(answer.body.find(c.error), std::string::npos)
        << c.key << " " << c.path << ": " << answer.body;
    EXPECT_EQ(As(kOwner, "GET", "/clash/").status, 400) << answer.body;
  }
  EXPECT_EQ(ReadFile(dir / "root-only"), "secret\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "root-dir"));
  EXPECT_EQ(CorePid(), -1);
}

// The core ends with the app named in the start: an app of another user's would let the caller
// tie the core's life to someone else's process.
TEST_F(DaemonUnderAttack, TheAppMustBeTheCallersOwnProcess) {
  testing::Child theirs("/usr/bin/setpriv",
                        {"--reuid=4343", "--regid=4343", "--clear-groups", "sleep", "30"});
  ASSERT_TRUE(Eventually([&] {
    return ReadFile("/proc/" + std::to_string(theirs.pid()) + "/status").find("Uid:\t4343") !=
           std::string::npos;
  }));
  auto body = Run(kOwner);
  body["pid"] = theirs.pid();
  auto answer = As(kOwner, "POST", "/clash/", body.dump());
  EXPECT_EQ(answer.status, 403) << answer.body;
  EXPECT_NE(answer.body.find("is not a process of the requesting user"), std::string::npos);
  EXPECT_EQ(CorePid(), -1);
}

TEST_F(DaemonUnderAttack, AnEmptyProfileIsReadWithTheOwnersRights) {
  // An empty profile runs the file that is there, read and rewritten as its owner.
  auto body = Run(kOwner);
  body["profile"] = "";
  body["config_file"] = (dir / "root-only").string();
  auto answer = As(kOwner, "POST", "/clash/", body.dump());
  EXPECT_EQ(answer.status, 500);
  EXPECT_NE(answer.body.find("permission denied"), std::string::npos) << answer.body;
  EXPECT_EQ(CorePid(), -1);
  EXPECT_EQ(ReadFile(dir / "root-only"), "secret\n");
}

// What every attack below must leave: the daemon serving the superuser at once, its memory
// bounded, and no secret of a run readable from any process's command line or environment.
void ExpectUnharmed(const std::string& socket, const std::string& secret) {
  http::Client root({.timeout = 5s, .unix_socket = socket});
  auto began = std::chrono::steady_clock::now();
  auto answer = root.Do({.url = "http://x/clash/"});
  EXPECT_TRUE(answer && (answer->status == 200 || answer->status == 400));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << "the superuser waited";
  auto status = ReadFile("/proc/self/status");
  auto peak = std::stoul(status.substr(status.find("VmHWM:") + 6));
  EXPECT_LT(peak, 200'000u) << "peak memory " << peak << " kB";
  for (const auto& process : std::filesystem::directory_iterator("/proc")) {
    for (const char* part : {"cmdline", "environ"}) {
      EXPECT_EQ(ReadFile(process.path() / part).find(secret), std::string::npos)
          << process.path() << "/" << part;
    }
  }
}

TEST_F(DaemonUnderAttack, NoSecretOfARunIsOnACommandLine) {
  ASSERT_EQ(As(kOwner, "POST", "/clash/", Run(kOwner).dump()).status, 204);
  ASSERT_TRUE(Eventually([&] { return CorePid() > 0; }));
  EXPECT_EQ(ReadFile("/proc/" + std::to_string(CorePid()) + "/cmdline").find("9090"),
            std::string::npos);
  ExpectUnharmed(daemon->socket(), secret);
}

TEST_F(DaemonUnderAttack, HostileBodiesAreRefusedAndCostLittle) {
  std::string wide = R"({"pid":[)";
  for (int i = 0; i < 1'390'000; ++i) wide += "[],";
  wide += "[]]}";
  struct Hostile {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"nested 100,000 deep",
       R"({"pid":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}", 400},
      {"1.4 million empty arrays", wide, 400},
      {"a number beyond a double", R"({"pid":1e400})", 400},
      {"an integer beyond 64 bits", R"({"pid":123456789012345678901234567890})", 400},
      {"a key twice", R"({"pid":1,"pid":2})", 400},
      {"text that is not UTF-8", "{\"profile\":\"\xff\"}", 400},
      {"a body over the limit", R"({"profile":")" + std::string(4u << 20, 'a') + "\"}", 413},
  };
  http::Client root({.timeout = 30s, .unix_socket = daemon->socket()});
  for (const auto& c : cases) {
    auto answer = root.Do({.method = "POST",
                           .url = "http://x/clash/",
                           .headers = {{"Content-Type", "application/json"}},
                           .body = c.body});
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().Text();
    EXPECT_EQ(answer->status, c.status) << c.name << ": " << answer->body;
    ExpectUnharmed(daemon->socket(), secret);
  }
  EXPECT_EQ(CorePid(), -1);
}

// Many connections at once that each ask the daemon to hold as much as they can.
TEST_F(DaemonUnderAttack, FloodsOfBodiesAndChunksStayUnderTheMemoryCeiling) {
  const std::string flood =
      "import threading\n"
      "def one(i):\n"
      "    s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.settimeout(30)\n"
      "    try:\n"
      "        s.sendall(HEAD)\n"
      "        SEND(s)\n"
      "    except OSError: pass\n"
      "    try: results[i] = s.recv(100).split(b'\\r\\n')[0].decode() or 'closed'\n"
      "    except OSError: results[i] = 'closed'\n"
      "results = [None] * 16\n"
      "threads = [threading.Thread(target=one, args=(i,)) for i in range(16)]\n"
      "[t.start() for t in threads]; [t.join() for t in threads]\n"
      "print(' | '.join(sorted(set(results))))\n";
  auto run = [&](uid_t uid, const std::string& head, const std::string& send) {
    auto code = "HEAD = " + head + "\ndef SEND(s):\n    " + send + "\n" + flood;
    auto finished = testing::RunToEnd(
        "/usr/bin/setpriv",
        {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
         "/usr/bin/python3", "-c", "import socket, sys, time\n" + code, daemon->socket()},
        {}, 120s);
    return finished.out + finished.err;
  };
  // A granted user's 4 MiB bodies of empty arrays: parsed a few at a time, each refused.
  auto bodies =
      run(kOwner,
          "b'POST /clash/ HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: application/json\\r\\n'"
          " b'Content-Length: 4194012\\r\\n\\r\\n'",
          "s.sendall(b'{\"pid\":[' + b'[],' * 1398000 + b'[]]}')");
  for (const auto& line : {"HTTP/1.1 400 Bad Request", "HTTP/1.1 503 Service Unavailable"}) {
    bodies = std::regex_replace(bodies, std::regex(line), "ok");
  }
  EXPECT_TRUE(std::regex_match(bodies, std::regex("ok( \\| ok)*\n"))) << bodies;
  ExpectUnharmed(daemon->socket(), secret);
  // Anyone's endless chunk extensions on the version query: refused before the body is read.
  auto version =
      run(kStranger,
          "b'GET /version HTTP/1.1\\r\\nHost: x\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n'",
          "[s.sendall(b'1;' + b'x' * 65536) for _ in range(64)]");
  EXPECT_EQ(version, "HTTP/1.1 413 Payload Too Large\n");
  ExpectUnharmed(daemon->socket(), secret);
  // A granted user's endless chunk extension on a start: cut when the read buffer is full.
  auto extension =
      run(kOwner,
          "b'POST /clash/ HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: application/json\\r\\n'"
          " b'Transfer-Encoding: chunked\\r\\n\\r\\n'",
          "[s.sendall(b'1;' + b'x' * 65536) for _ in range(64)]");
  EXPECT_EQ(extension, "closed\n");
  ExpectUnharmed(daemon->socket(), secret);
}

// Users without a grant holding every connection they can: the superuser and a granted user are
// still served, from the connections kept for them.
TEST_F(DaemonUnderAttack, ConnectionsAreKeptForTheSuperuserAndGrantedUsers) {
  ASSERT_EQ(As(kOwner, "GET", "/clash/").status, 400);  // the owner has been granted lately
  const std::string holder =
      "import socket, sys\n"
      "held = []\n"
      "for i in range(16):\n"
      "    s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); held.append(s)\n"
      "print('held', flush=True); sys.stdin.read()\n";
  const std::string driver =
      "import subprocess, sys\n"
      "holders = []\n"
      "for uid in range(5001, 5009):\n"
      "    h = subprocess.Popen(['/usr/bin/setpriv', '--reuid=%d' % uid, '--regid=%d' % uid,\n"
      "        '--clear-groups', '/usr/bin/python3', '-c', sys.argv[2], sys.argv[1]],\n"
      "        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)\n"
      "    h.stdout.readline(); holders.append(h)\n"
      "print('all held', flush=True); sys.stdin.read()\n";
  testing::Child strangers("/usr/bin/python3", {"-c", driver, daemon->socket(), holder});
  ASSERT_EQ(strangers.ReadLine(10s), "all held");
  ExpectUnharmed(daemon->socket(), secret);
  EXPECT_EQ(As(kOwner, "GET", "/clash/").status, 400);
}

// polkit that never answers: the caller is refused at the deadline, nobody else waits for it, and
// a daemon that stops leaves no polkit check behind.
TEST_F(DaemonUnderAttack, AHungPolkitHoldsNothing) {
  auto hung = [] {
    // The whole command line, exactly: a "sleep 300" elsewhere on the machine is not the check.
    auto out = run::ExecOutput({.path = "pgrep", .args = {"-x", "-f", "sleep 30"}});
    return out.status && !out.text.empty();
  };
  auto began = std::chrono::steady_clock::now();
  std::thread asking([&] { EXPECT_EQ(As(kHung, "GET", "/clash/").status, 403); });
  ASSERT_TRUE(Eventually(hung));
  ExpectUnharmed(daemon->socket(), secret);
  asking.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
  EXPECT_TRUE(Eventually([&] { return !hung(); }));
  // Stopping while a check hangs.
  std::thread again([&] { (void)As(kHung, "DELETE", "/clash/"); });
  ASSERT_TRUE(Eventually(hung));
  daemon.reset();
  EXPECT_FALSE(hung()) << "a polkit check outlived the daemon";
  again.join();
}

// The caller is the process that connected: one that has gone by the time its request is judged
// is refused, whatever process has its pid by then.
TEST_F(DaemonUnderAttack, ARequestOfAProcessThatHasGoneIsRefused) {
  auto out = testing::RunToEnd(
      "/usr/bin/setpriv",
      {"--reuid=4242", "--regid=4242", "--clear-groups", "/usr/bin/python3", "-c",
       // The connecting process hands its socket to a child and ends, and is reaped: its pid is
       // free for any process by the time the request comes.
       "import os, socket, sys, time\n"
       "connector = os.fork()\n"
       "if connector == 0:\n"
       "    s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
       "    if os.fork() != 0: os._exit(0)\n"
       "    time.sleep(0.5)\n"
       "    s.sendall(b'GET /clash/ HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n'); s.settimeout(10)\n"
       "    print(s.recv(1000).decode().split('\\r\\n')[0], flush=True)\n"
       "    os._exit(0)\n"
       "os.waitpid(connector, 0)\n"
       "time.sleep(1.5)\n",
       daemon->socket()});
  EXPECT_EQ(out.out, "HTTP/1.1 403 Forbidden\n") << out.err;
}

// A small server with short limits, and raw clients that hold, dribble or overfill.
class DaemonLimits : public DaemonUnderAttack {
 protected:
  void SetUp() override {
    DaemonUnderAttack::SetUp();
    daemon.reset();
    daemon = std::make_unique<testing::LiveDaemon>(dir.path(), (dir / "clash").string(),
                                                   api::ServerLimits{.max_connections = 32,
                                                                     .max_connections_per_uid = 3,
                                                                     .max_body_bytes = 1024,
                                                                     .head_timeout = 700ms,
                                                                     .idle_timeout = 2s,
                                                                     .body_timeout = 1s});
  }

  // Runs a Python client as `uid` with the socket as its first argument; returns its output.
  std::string Python(uid_t uid, const std::string& code) const {
    auto run = testing::RunToEnd(
        "/usr/bin/setpriv",
        {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
         "/usr/bin/python3", "-c", "import socket, sys, time\n" + code, daemon->socket()});
    return run.out + run.err;
  }
};

TEST_F(DaemonLimits, SlowHeadsAreCutAtTheDeadline) {
  auto out = Python(0,
                    "s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
                    "s.sendall(b'GET /vers')\n"
                    "began = time.time(); s.settimeout(10)\n"
                    "print(s.recv(100), round(time.time() - began) < 3)\n");
  EXPECT_EQ(out, "b'' True\n");
}

TEST_F(DaemonLimits, OneUserOverItsCapIsRefusedWhileAnotherIsServed) {
  auto out =
      Python(kStranger,
             "held = []\n"
             "for i in range(4):\n"
             "    s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); held.append(s)\n"
             "held[3].settimeout(0.5)\n"
             "try: print('fourth:', held[3].recv(100))\n"
             "except socket.timeout: print('fourth: open')\n"
             "time.sleep(0.2)\n");
  EXPECT_EQ(out, "fourth: b''\n");
  // Meanwhile (and after) another user is served.
  EXPECT_EQ(As(kOwner, "GET", "/version").status, 200);
}

// A user who owns subordinate uids cannot hold more than one share of connections through them.
TEST_F(DaemonUnderAttack, SubordinateUidsShareTheirOwnersConnectionLimit) {
  WriteFile(dir / "subuid", "4242:200000:65536\nnobody:300000:10\n");
  daemon.reset();
  daemon = std::make_unique<testing::LiveDaemon>(
      dir.path(), (dir / "clash").string(),
      api::ServerLimits{.max_connections = 32, .max_connections_per_uid = 3, .head_timeout = 10s},
      dir / "subuid");
  // Each client connects as its own uid, says so, and after "check" whether it is still open.
  const std::string client =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); print('connected', flush=True)\n"
      "sys.stdin.readline(); s.settimeout(0.3)\n"
      "try: print(s.recv(100))\n"
      "except socket.timeout: print('open')\n";
  // python3 -c DRIVER SOCKET CLIENT UID...: one client per uid, each connected before the next.
  const std::string driver =
      "import subprocess, sys\n"
      "clients = []\n"
      "for uid in sys.argv[3:]:\n"
      "    c = subprocess.Popen(['/usr/bin/setpriv', '--reuid=' + uid, '--regid=' + uid,\n"
      "        '--clear-groups', '/usr/bin/python3', '-c', sys.argv[2], sys.argv[1]],\n"
      "        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)\n"
      "    c.stdout.readline(); clients.append(c)\n"
      "print(' '.join(c.communicate('check\\n')[0].strip() for c in clients))\n";
  auto held = [&](const std::vector<std::string>& uids) {
    std::vector<std::string> args{"-c", driver, daemon->socket(), client};
    args.insert(args.end(), uids.begin(), uids.end());
    auto run = testing::RunToEnd("/usr/bin/python3", args);
    return run.out + run.err;
  };
  // Four uids of one owner: the fourth is over the owner's share.
  EXPECT_EQ(held({"200000", "200001", "265535", "4242"}), "open open open b''\n");
  // Uids of other owners, and uids outside every range, have shares of their own.
  EXPECT_EQ(held({"200000", "200001", "300000", "265536"}), "open open open open\n");
}

TEST_F(DaemonLimits, LongBodiesAreRefusedBeforeTheyAreRead) {
  // The head says more than the limit: 413 at once, with the body never sent.
  auto out = Python(0,
                    "s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
                    "s.sendall(b'POST /clash/ HTTP/1.1\\r\\nHost: x\\r\\n'"
                    " b'Content-Type: application/json\\r\\nContent-Length: 100000\\r\\n\\r\\n')\n"
                    "s.settimeout(3); print(s.recv(1000).split(b'\\r\\n')[0])\n");
  EXPECT_EQ(out, "b'HTTP/1.1 413 Payload Too Large'\n");
  // A caller who may not use the daemon is refused before the body, however long.
  auto refused = Python(kStranger,
                        "s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
                        "s.sendall(b'POST /clash/ HTTP/1.1\\r\\nHost: x\\r\\n'"
                        " b'Content-Length: 100\\r\\n\\r\\n')\n"
                        "s.settimeout(3); print(s.recv(1000).split(b'\\r\\n')[0])\n");
  EXPECT_EQ(refused, "b'HTTP/1.1 403 Forbidden'\n");
  // A chunked body that grows past the limit is cut off with 413 too.
  auto chunked = Python(0,
                        "s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
                        "s.sendall(b'POST /clash/ HTTP/1.1\\r\\nHost: x\\r\\n'"
                        " b'Transfer-Encoding: chunked\\r\\n\\r\\n')\n"
                        "s.sendall(b'800\\r\\n' + b'x' * 2048 + b'\\r\\n')\n"
                        "s.settimeout(3); print(s.recv(1000).split(b'\\r\\n')[0])\n");
  EXPECT_EQ(chunked, "b'HTTP/1.1 413 Payload Too Large'\n");
  EXPECT_EQ(CorePid(), -1);
}

}  // namespace
}  // namespace varnix::daemon
