// The reference core really proxies: the mixed listener, select groups choosing the upstream,
// rules, delay tests and the open connections. Upstream nodes are further reference cores.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string_view>
#include <thread>

#include "harness.h"
#include "os/process.h"
#include "support/eventually.h"
#include "support/world.h"

namespace varnix::refcore_testing {
namespace {

using nlohmann::json;

// Serves both as the core under test and as each upstream. The group has DIRECT as its single
// member, so all traffic leaves directly while still passing through a named group, which the
// connection list later shows as the chain DIRECT, NuvrelNetwork.
const std::string kDirectOnly = R"(
proxy-groups:
  - {name: NuvrelNetwork, type: select, proxies: [DIRECT]}
rules:
  - MATCH,NuvrelNetwork
)";

// Bytes a core has sent on towards destinations so far. (Only this direction: it is counted
// before the answer can come back, so a finished fetch has always been counted.)
std::uint64_t Traffic(const RefCore& core) {
  // The total only grows over a core's life, so tests compare it with 0 on a fresh core or with a
  // reading taken just before the fetch in question.
  return core.Json("/connections")["uploadTotal"].get<std::uint64_t>();
}

// A core whose nodes are two upstream cores: "node-a" over socks5, "node-b" over http CONNECT.
struct TwoUpstreams {
  RefCore a{kDirectOnly};
  RefCore b{kDirectOnly};
  // Members are initialised in declaration order, so the ports must stay below `a` and `b`: each
  // call needs its core already built.
  std::uint16_t a_port = a.OpenMixedPort();
  std::uint16_t b_port = b.OpenMixedPort();

  // `rules` is appended straight after "rules:\n", so each rule must be a complete indented line
  // ending in a newline, such as "  - MATCH,node-a\n". The group lists node-a first, which makes
  // it the node in use until something switches it.
  std::string Profile(const std::string& rules) const {
    return "proxies:\n"
           "  - {name: node-a, type: socks5, server: 127.0.0.1, port: " +
           std::to_string(a_port) +
           "}\n"
           "  - {name: node-b, type: http, server: 127.0.0.1, port: " +
           std::to_string(b_port) +
           "}\n"
           "proxy-groups:\n"
           "  - {name: NuvrelNetwork, type: select, proxies: [node-a, node-b]}\n"
           "rules:\n" +
           rules;
  }
};

TEST(RefcoreProxy, MixedPortServesHttpConnectAndSocks5UntilClosed) {
  TargetServer target;
  RefCore core(kDirectOnly);
  auto port = core.OpenMixedPort();
  // The configuration must report the port actually opened, since clients learn it from there.
  EXPECT_EQ(core.Json("/configs")["mixed-port"], port);
  for (auto kind : {ProxyKind::kHttpForward, ProxyKind::kHttpConnect, ProxyKind::kSocks5}) {
    EXPECT_EQ(FetchThrough(port, kind, target.Url("/page")), "target says /page");
  }
  // A destination nobody listens on: the proxy answers with a failure instead of hanging.
  EXPECT_FALSE(FetchThrough(port, ProxyKind::kHttpConnect,
                            "http://127.0.0.1:" + std::to_string(os::PickPort()) + "/"));

  // Setting the port to 0 closes the listener. The target keeps running, so the failed fetch at
  // the end can only come from the closed port.
  auto closed = core.Call("PATCH", "/configs", json{{"mixed-port", 0}}.dump());
  EXPECT_EQ(closed.status, 204);
  EXPECT_EQ(core.Json("/configs")["mixed-port"], 0);
  EXPECT_FALSE(FetchThrough(port, ProxyKind::kHttpForward, target.Url("/page")));
}

TEST(RefcoreProxy, SwitchingTheGroupChangesTheUpstream) {
  TargetServer target;
  TwoUpstreams upstreams;
  // Declared after `upstreams`, so it is destroyed first and its upstream nodes outlive it.
  RefCore core(upstreams.Profile("  - MATCH,NuvrelNetwork\n"));
  auto port = core.OpenMixedPort();

  auto group = core.Json("/proxies")["proxies"]["NuvrelNetwork"];
  EXPECT_EQ(group["type"], "Selector");
  EXPECT_EQ(group["now"], "node-a");
  // JSON arrays compare in order, so this also checks that the members keep the order of the
  // profile.
  EXPECT_EQ(group["all"], json::array({"node-a", "node-b"}));
  EXPECT_EQ(core.Json("/proxies")["proxies"]["node-a"]["type"], "Socks5");

  // Asserted rather than expected: if the fetch fails, the traffic figures below say nothing about
  // which upstream was chosen.
  ASSERT_EQ(FetchThrough(port, ProxyKind::kHttpForward, target.Url("/one")), "target says /one");
  EXPECT_GT(Traffic(upstreams.a), 0u);
  EXPECT_EQ(Traffic(upstreams.b), 0u);

  auto switched = core.Call("PUT", "/proxies/NuvrelNetwork", R"({"name": "node-b"})");
  EXPECT_EQ(switched.status, 204) << switched.body;
  EXPECT_EQ(core.Json("/proxies")["proxies"]["NuvrelNetwork"]["now"], "node-b");
  // node-a already carried /one, so its total is no longer 0. The check after the next fetch is
  // that it has not moved from this reading.
  auto a_before = Traffic(upstreams.a);
  ASSERT_EQ(FetchThrough(port, ProxyKind::kSocks5, target.Url("/two")), "target says /two");
  EXPECT_GT(Traffic(upstreams.b), 0u);
  EXPECT_EQ(Traffic(upstreams.a), a_before);

  struct Case {
    std::string path, body;
    int status;
  };
  // A name outside the group, a name that is not a string and a body that is not JSON are all bad
  // requests (400); only an unknown group is 404. The check after the loop shows that none of them
  // disturbed the earlier choice of node-b.
  for (const auto& c : std::vector<Case>{{"/proxies/NuvrelNetwork", R"({"name": "nobody"})", 400},
                                         {"/proxies/NoSuchGroup", R"({"name": "node-a"})", 404},
                                         {"/proxies/NuvrelNetwork", R"({"name": 1})", 400},
                                         {"/proxies/NuvrelNetwork", "not json", 400}}) {
    EXPECT_EQ(core.Call("PUT", c.path, c.body).status, c.status) << c.path << " " << c.body;
  }
  EXPECT_EQ(core.Json("/proxies")["proxies"]["NuvrelNetwork"]["now"], "node-b");
}

TEST(RefcoreProxy, RulesChooseTheOutboundByDestination) {
  TargetServer target;
  TwoUpstreams upstreams;
  // The first matching rule wins, and the three outcomes differ: the name localhost goes to
  // node-b, a literal 127.x.x.x address goes direct, and the rest goes to node-a. The first two
  // never touch node-a, which leaves its counter at 0 for the global mode check.
  RefCore core(
      upstreams.Profile("  - DOMAIN,localhost,node-b\n"
                        "  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n"
                        "  - MATCH,node-a\n"));
  auto port = core.OpenMixedPort();
  // Reaches the same server as target.Url() but by name, so only the form of the destination
  // separates the two fetches.
  auto local_url = "http://localhost:" + std::to_string(target.port()) + "/";

  ASSERT_TRUE(FetchThrough(port, ProxyKind::kHttpConnect, target.Url("/")));
  EXPECT_EQ(Traffic(upstreams.a) + Traffic(upstreams.b), 0u);  // 127.0.0.1 went direct

  ASSERT_TRUE(FetchThrough(port, ProxyKind::kSocks5, local_url));
  EXPECT_GT(Traffic(upstreams.b), 0u);
  EXPECT_EQ(Traffic(upstreams.a), 0u);

  // In global mode every destination takes the first group.
  core.Call("PATCH", "/configs", R"({"mode": "global"})");
  // The same URL went direct under the rules. Now it goes through the group, whose current member
  // is still node-a, so node-a's total leaves 0 for the first time.
  ASSERT_TRUE(FetchThrough(port, ProxyKind::kHttpForward, target.Url("/")));
  EXPECT_GT(Traffic(upstreams.a), 0u);
}

// The mixed port hands the rules the destination's port, the client's address and its program
// too; a rule of a type the core does not know is skipped and the rest still routes.
TEST(RefcoreProxy, RulesSeeThePortTheSourceAndTheProgramOfAConnection) {
  // Two servers on the same address, so the destination port alone decides whether the AND rule
  // matches.
  TargetServer routed;
  TargetServer other;
  TwoUpstreams upstreams;
  // Order matters here: a curl request to `routed` satisfies both the PROCESS-PATH and the AND
  // rule, and must take node-a because that rule comes first. Fetches made by the test itself are
  // not from /usr/bin/curl, so they fall through to the AND rule or to MATCH.
  RefCore core(
      upstreams.Profile("  - GEOSITE,category-ads,REJECT\n"
                        "  - PROCESS-PATH,/usr/bin/curl,node-a\n"
                        "  - AND,((NETWORK,tcp),(DST-PORT," +
                        std::to_string(routed.port()) +
                        "),(SRC-IP-CIDR,127.0.0.0/8)),node-b\n"
                        "  - MATCH,DIRECT\n"));
  auto port = core.OpenMixedPort();
  // All the parts of the AND rule hold except the port, so the connection must fall to MATCH and
  // go direct.
  ASSERT_TRUE(FetchThrough(port, ProxyKind::kSocks5, other.Url("/")));
  EXPECT_EQ(Traffic(upstreams.a) + Traffic(upstreams.b), 0u);
  ASSERT_TRUE(FetchThrough(port, ProxyKind::kHttpConnect, routed.Url("/")));
  EXPECT_GT(Traffic(upstreams.b), 0u);
  EXPECT_EQ(Traffic(upstreams.a), 0u);

  // The same request from another program, curl, takes the node its program's rule names.
  auto curl = testing::RunToEnd(
      "/usr/bin/curl", {"-sf", "--max-time", "10", "-x",
                        "socks5h://127.0.0.1:" + std::to_string(port), routed.Url("/from-curl")});
  EXPECT_EQ(curl.out, "target says /from-curl");
  // node-a's total was 0 up to the curl run, so any growth comes from that request.
  EXPECT_GT(Traffic(upstreams.a), 0u);
}

TEST(RefcoreProxy, GroupDelayTimesEachNodeAndLeavesOutTheDeadOnes) {
  TargetServer target;
  TwoUpstreams upstreams;
  // Nothing listens on this port, so the node named "dead" refuses connections.
  auto dead_port = os::PickPort();
  auto node = [](const std::string& name, const std::string& type, std::uint16_t port) {
    return "  - {name: " + name + ", type: " + type +
           ", server: 127.0.0.1, port: " + std::to_string(port) + "}\n";
  };
  // Five members, of which two cannot answer: "dead" has no listener, and "odd" is a hysteria2
  // node at port 1 with no server behind it.
  RefCore core("proxies:\n" + node("node-a", "socks5", upstreams.a_port) +
               node("node-b", "http", upstreams.b_port) + node("dead", "socks5", dead_port) +
               node("odd", "hysteria2", 1) +
               "proxy-groups:\n"
               "  - {name: NuvrelNetwork, type: select, proxies: [node-a, node-b, dead, odd, "
               "DIRECT]}\n");
  auto delay_path =
      "/group/NuvrelNetwork/delay?url=" + target.Url("/generate_204") + "&timeout=2000";
  auto delays = core.Json(delay_path);
  // node-a, node-b and DIRECT remain of the five. A node that fails is absent from the answer
  // rather than listed with a zero or an error.
  EXPECT_EQ(delays.size(), 3u) << delays;
  // The default of 0 makes a missing node fail the comparison just as a zero delay would.
  EXPECT_GT(delays.value("node-a", 0), 0);
  EXPECT_GT(delays.value("node-b", 0), 0);
  EXPECT_GT(delays.value("DIRECT", 0), 0);
  EXPECT_GT(Traffic(upstreams.a), 0u);  // measured through the nodes themselves
  EXPECT_GT(Traffic(upstreams.b), 0u);

  // A missing url, a timeout of 0 and a timeout that is not a number are each refused before any
  // result is given.
  for (const char* path :
       {"/group/NuvrelNetwork/delay?timeout=2000", "/group/NuvrelNetwork/delay?url=x&timeout=0",
        "/group/NuvrelNetwork/delay?url=x&timeout=soon"}) {
    EXPECT_EQ(core.Call("GET", path).status, 400) << path;
  }
  EXPECT_EQ(core.Call("GET", "/group/Nobody/delay?url=x&timeout=100").status, 404);
}

// A CONNECT tunnel held open on a raw socket.
class Tunnel {
 public:
  // On any failure `established_` stays false and nothing is thrown, so callers must check
  // established() before relying on the tunnel.
  Tunnel(std::uint16_t proxy_port, std::uint16_t target_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(proxy_port)};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    std::string request = "CONNECT 127.0.0.1:" + std::to_string(target_port) + " HTTP/1.1\r\n\r\n";
    (void)::write(fd_, request.data(), request.size());
    // This read also consumes the proxy's reply, so later calls to Read() return only what comes
    // through the tunnel.
    established_ = Read().starts_with("HTTP/1.1 200");
  }
  ~Tunnel() { ::close(fd_); }
  bool established() const { return established_; }
  // What arrives within a few seconds; empty once the other end has closed.
  std::string Read() {
    pollfd ready{.fd = fd_, .events = POLLIN};
    // The text for a timeout differs from the empty string on purpose: a test expecting "" for a
    // closed connection must not pass just because nothing happened within 5 seconds.
    if (::poll(&ready, 1, 5000) != 1) return "(nothing arrived)";
    char buffer[512];
    auto n = ::read(fd_, buffer, sizeof buffer);
    // A read of 0 (orderly end) and a negative one (such as a reset) both give "", so either way
    // of closing counts as closed. At most 512 bytes are returned per call.
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  void Write(std::string_view data) { (void)::write(fd_, data.data(), data.size()); }
  // Closes only the sending half; the socket can still read what the other end sends afterwards.
  void EndWriting() { ::shutdown(fd_, SHUT_WR); }
  // The port the core sees the tunnel come from.
  std::string SourcePort() const {
    // The local port of this socket is the peer port the core sees on accepting it. It is returned
    // as text to compare directly with the "sourcePort" string in the connection list.
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return std::to_string(ntohs(address.sin_port));
  }

 private:
  int fd_ = -1;
  bool established_ = false;
};

TEST(RefcoreProxy, OpenConnectionsAreListedAndClosed) {
  TargetServer target;
  RefCore core(kDirectOnly);
  auto port = core.OpenMixedPort();
  Tunnel first(port, target.port());
  Tunnel second(port, target.port());
  ASSERT_TRUE(first.established() && second.established());

  auto open = core.Json("/connections")["connections"];
  // Asserted because the next line indexes the list. Both tunnels have the same kind and target,
  // so the checks hold whichever one comes first.
  ASSERT_EQ(open.size(), 2u) << open;
  const auto& connection = open[0];
  EXPECT_EQ(connection["metadata"]["host"], "127.0.0.1");
  EXPECT_EQ(connection["metadata"]["destinationPort"], std::to_string(target.port()));
  EXPECT_EQ(connection["metadata"]["type"], "HTTP Connect");
  // The chain runs from the outbound that carries the connection back to the group that chose it.
  EXPECT_EQ(connection["chains"], json::array({"DIRECT", "NuvrelNetwork"}));
  EXPECT_EQ(connection["rule"], "MATCH");

  auto one = core.Call("DELETE", "/connections/" + connection["id"].get<std::string>());
  EXPECT_EQ(one.status, 204);
  // Either tunnel may have been the one closed by id, so only the count is checked here.
  EXPECT_EQ(core.Json("/connections")["connections"].size(), 1u);

  // With no id after the slash, the request closes all that remain. Both tunnels must then read an
  // end of stream, not a timeout.
  auto all = core.Call("DELETE", "/connections/");
  EXPECT_EQ(all.status, 204);
  EXPECT_EQ(first.Read(), "");
  EXPECT_EQ(second.Read(), "");
  EXPECT_TRUE(core.Json("/connections")["connections"].empty());
}

// A TCP server on 127.0.0.1 that sends back what each client sends and, once the client has
// finished sending, answers "bye" and closes.
class EchoServer {
 public:
  // SOCK_CLOEXEC keeps the listening socket out of programs this process starts, such as the cores
  // under test.
  EchoServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Port 0 lets the kernel pick a free port; getsockname then reads back which one it chose.
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("echo server: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, once the socket listens and `port_` is set. The thread uses `this`, so the
    // destructor has to join it before the members go.
    serving_ = std::thread([this] {
      for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        // Each client gets its own thread, so one idle tunnel does not hold up another. It
        // captures just the descriptor by value, so it may run detached without touching the
        // server object.
        std::thread([client] {
          char buffer[512];
          // A read of 0 means the client has shut down its sending side, which ends the echo and
          // leads to "bye".
          for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;) {
            (void)::write(client, buffer, static_cast<std::size_t>(n));
          }
          (void)::write(client, "bye", 3);
          ::close(client);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // Shutting down the listening socket makes the blocked accept fail, which ends the loop. The
    // close waits until after the join so that the thread never calls accept on a descriptor
    // number already closed or reused.
    serving_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::thread serving_;
};

std::size_t ThreadCount(pid_t pid) {
  auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  // Linux keeps one directory per thread under /proc/<pid>/task; the {} is the end iterator.
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(tasks), {}));
}

// Connections whose both sides have gone quiet wait without a thread of their own, and still
// carry bytes both ways, count them, pass on the end of one side, and close when asked.
TEST(RefcoreProxy, QuietConnectionsHoldNoThreadAndKeepRelaying) {
  EchoServer echo;
  RefCore core(kDirectOnly);
  auto port = core.OpenMixedPort();
  // Taken once the port is open, so whatever threads the listener needs are already in the
  // baseline.
  auto threads_before = ThreadCount(core.process().pid());
  Tunnel kept(port, echo.port());
  Tunnel closed(port, echo.port());
  ASSERT_TRUE(kept.established() && closed.established());
  // Setting up a tunnel may use threads briefly, so the count is polled until it falls back
  // instead of being read once.
  EXPECT_TRUE(testing::Eventually([&] {
    return ThreadCount(core.process().pid()) <= threads_before;
  })) << ThreadCount(core.process().pid())
      << " threads, " << threads_before << " before";

  kept.Write("ping");
  EXPECT_EQ(kept.Read(), "ping");
  // The open connection that comes from `tunnel`'s port.
  auto listed = [&](const Tunnel& tunnel) {
    // Fetches a fresh list on each call, so the byte counts are current each time `counted` is
    // polled.
    auto open = core.Json("/connections")["connections"];
    for (const auto& connection : open) {
      // Both tunnels go to the same echo server, so the source port is what tells them apart.
      if (connection["metadata"]["sourcePort"] == tunnel.SourcePort()) return connection;
    }
    // A null value when the tunnel is not listed. value() throws on null, so callers use this only
    // while the tunnel is open.
    return json();
  };
  auto counted = [&] {
    auto connection = listed(kept);
    // "ping" went out and came back, 4 bytes each way. The CONNECT request and its reply are not
    // part of either count.
    return connection.value("upload", 0) == 4 && connection.value("download", 0) == 4;
  };
  EXPECT_TRUE(testing::Eventually(counted));
  // Having carried data must not leave a thread behind: the connection has to go back to waiting
  // without one.
  EXPECT_TRUE(
      testing::Eventually([&] { return ThreadCount(core.process().pid()) <= threads_before; }));

  auto id = listed(closed).value("id", "");
  EXPECT_EQ(core.Call("DELETE", "/connections/" + id).status, 204);
  EXPECT_EQ(closed.Read(), "");

  kept.EndWriting();
  // The echo server says "bye" only after it sees the end of the client's data, so this shows that
  // the core passed on the half-close while keeping the other direction open.
  EXPECT_EQ(kept.Read(), "bye");
  EXPECT_EQ(kept.Read(), "");
  EXPECT_TRUE(
      testing::Eventually([&] { return core.Json("/connections")["connections"].empty(); }));
}

// A delay test over HTTPS trusts the system's CAs, or only the bundle the core's environment names.
TEST(RefcoreProxy, DelayOverHttpsTrustsTheCaBundleOfTheEnvironment) {
  testing::World world;
  auto url = "https://127.0.0.1:" + std::to_string(world.info()["https_port"].get<int>()) +
             "/nuvrelnetwork";
  // No rules are needed, because the delay test addresses the group directly.
  const std::string profile =
      "proxy-groups:\n  - {name: NuvrelNetwork, type: select, proxies: [DIRECT]}\n";
  auto delay_path = "/group/NuvrelNetwork/delay?url=" + url + "&timeout=3000";
  RefCore trusting(profile, {"REFCORE_CA_FILE=" + world.info()["ca_file"].get<std::string>()});
  EXPECT_GT(trusting.Json(delay_path).value("DIRECT", 0), 0);
  // Same profile and URL but without the variable: the certificate is not vouched for by the
  // system's CAs, so DIRECT counts as failed and is left out, giving an empty object.
  RefCore system_cas(profile);
  EXPECT_EQ(system_cas.Json(delay_path), nlohmann::json::object());
}

}  // namespace
}  // namespace varnix::refcore_testing
