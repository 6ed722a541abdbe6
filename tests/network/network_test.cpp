// Interface addresses and ports: the filter on tables of addresses, the listing on real interfaces
// in a network namespace of the test's own, and the port routes against real listeners and the
// reference core.
#include "network/network.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>

#include "api/backend.h"
#include "clash/manager.h"
#include "database/database.h"
#include "database/sqlite_database.h"
#include "harness.h"
#include "os/process.h"
#include "run/run.h"
#include "servicemode/service.h"
#include "support/temp_dir.h"

namespace varnix::network {
namespace {

using refcore_testing::RefCore;

TEST(UsableInterfaces, OnlyIpv4AddressesThatLeaveTheMachine) {
  // "lo0" has an address that would pass by itself, so it must be dropped for its interface.
  // "wlan0" gathers link-local, multicast and loopback addresses, and "docker0" mixes good ones
  // with an IPv4 address mapped into IPv6 and with text that is no address.
  std::vector<SystemInterface> listed = {
      {"lo", {"127.0.0.1/8", "::1/128"}},
      {"lo0", {"10.9.9.9/8"}},
      {"eth0", {"192.168.1.5/24", "fe80::1/64", "2001:db8::5/64"}},
      {"wlan0", {"fe80::2/64", "169.254.10.1/16", "224.0.0.251/24", "127.0.0.2/8"}},
      {"docker0", {"172.17.0.1/16", "10.1.2.3/8", "::ffff:10.0.0.1/104", "not an address"}},
      {"down0", {}},
  };
  auto usable = UsableInterfaces(listed);
  EXPECT_EQ(nlohmann::json(usable), nlohmann::json::parse(R"([
      {"name": "eth0", "addrs": ["192.168.1.5"]},
      {"name": "docker0", "addrs": ["172.17.0.1", "10.1.2.3"]}])"));
  EXPECT_TRUE(UsableInterfaces({listed[0], listed[3], listed[5]}).empty());
}

struct NetworkApi {
  testing::TempDir dir;
  std::shared_ptr<api::Backend> backend;
  // The default is a freshly picked port, so that no core answers there; a test that wants a
  // running core passes that core's port.
  explicit NetworkApi(std::uint16_t controller_port = os::PickPort()) {
    Registry registry;
    auto db = std::make_shared<database::AppData>(
        *database::OpenSqliteDatabase((dir / "state.db").string()));
    // No socket exists at this path in the new directory, so there is no service daemon to reach.
    auto service = servicemode::NewServiceClient((dir / "no-daemon.sock").string(), "");
    // Uses the reference core's password, so the manager can talk to a RefCore when its port is
    // given.
    auto manager = std::make_shared<clash::Manager>(
        db, service, clash::ManagerOptions{.port = controller_port, .password = RefCore::kSecret});
    // Provides the manager built above, with the test's port and database, to whatever asks the
    // registry for one.
    registry.Provide<clash::Manager>(
        [manager](Registry&) -> errors::Result<std::shared_ptr<clash::Manager>> {
          return manager;
        });
    registry.Provide<api::Backend>(&api::BuildBackend);
    BuildNetworkRoute(registry);
    // The registry ends with this constructor; the shared pointer keeps the Backend and its router
    // for the requests.
    backend = *registry.Invoke<api::Backend>();
  }
  api::Response Send(const std::string& method, const std::string& target,
                     const std::string& body = "") {
    return backend->router.Dispatch({.method = method, .target = target, .body = body});
  }
  // Expects success, so tests of refused requests use Send and look at the status themselves.
  nlohmann::json Port(std::int64_t start) {
    auto response = Send("POST", "/api/network/port", nlohmann::json{{"port", start}}.dump());
    EXPECT_EQ(response.status, 200) << response.body;
    return nlohmann::json::parse(response.body);
  }
};

// Runs `body` on a thread of its own in a new network namespace (only loopback, down), where `ip`
// commands started from that thread change its interfaces.
template <class Body>
void InOwnNetwork(Body&& body) {
  // unshare moves only the calling thread, so the rest of the program stays in its own network.
  // get() waits for the body to end and passes on an exception from it.
  std::async(std::launch::async, [&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "a network namespace needs root";
    body();
  }).get();
}

void Ip(std::vector<std::string> args) {
  auto out = run::ExecOutput({.path = "ip", .args = std::move(args)});
  // A failed assertion here leaves only this function; the test goes on and may fail again further
  // down.
  ASSERT_TRUE(out.status) << out.text;
}

TEST(NetworkRoutes, InterfacesOfARealNetwork) {
  NetworkApi api;
  // The router runs the request on the calling thread, so the listing sees the new namespace
  // although the api was made outside it.
  InOwnNetwork([&] {
    Ip({"link", "set", "lo", "up"});
    auto none = api.Send("GET", "/api/network/interfaces");
    EXPECT_EQ(none.status, 200);
    // With only loopback present the data is null and not an empty array, so the body is compared
    // as text.
    EXPECT_EQ(none.body, R"({"data":null,"status":true})");

    // "wan0" gets one usable address beside a link-local one. "v6only" gets only link-local IPv4
    // and IPv6, and "wan1" no address from the test, so neither may be listed.
    Ip({"link", "add", "wan0", "type", "veth", "peer", "name", "wan1"});
    Ip({"link", "add", "v6only", "type", "bridge"});
    Ip({"address", "add", "192.168.1.5/24", "dev", "wan0"});
    Ip({"address", "add", "fe80::1/64", "dev", "wan0"});
    Ip({"address", "add", "169.254.3.3/16", "dev", "v6only"});
    Ip({"address", "add", "2001:db8::5/64", "dev", "v6only"});
    Ip({"link", "set", "wan0", "up"});
    auto listed = api.Send("GET", "/api/network/interfaces");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(nlohmann::json::parse(listed.body),
              nlohmann::json::parse(
                  R"({"status": true, "data": [{"name": "wan0", "addrs": ["192.168.1.5"]}]})"));
  });
}

// A listener that holds a port on 127.0.0.1 for the life of the object.
struct HeldPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  HeldPort() {
    // Zeroed, so the port stays 0 and bind lets the system choose a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // getsockname has filled in the port that was chosen, in network byte order.
    port = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

TEST(NetworkRoutes, PortsFromTheSystemAndFromAStart) {
  NetworkApi api;
  HeldPort held;
  EXPECT_FALSE(CheckPort(held.port));  // held on loopback is taken for all interfaces too
  // The search goes upwards from the start, and since that port is held the answer has to be a
  // higher one.
  auto next = api.Port(held.port)["port"].get<std::int64_t>();
  EXPECT_GT(next, held.port);
  EXPECT_TRUE(CheckPort(next));
  // A start of 0 comes back as it is, with no search.
  EXPECT_EQ(api.Port(0), nlohmann::json({{"port", 0}}));

  auto diced = nlohmann::json::parse(api.Send("GET", "/api/network/port").body);
  EXPECT_GT(diced["port"].get<int>(), 0);

  // The top of the port range and a number beyond it: no port is found, and the route answers with
  // its own error.
  for (std::int64_t start : {65535, 70000}) {
    auto none = api.Send("POST", "/api/network/port", nlohmann::json{{"port", start}}.dump());
    EXPECT_EQ(none.status, 500) << start;
    EXPECT_EQ(none.body, R"({"error":"Find available port error"})") << start;
  }
  // Broken JSON, a number too large for an integer and one with a fraction get the general error
  // message and not the one of the port search.
  for (const char* bad : {"{bad", R"({"port":1e300})", R"({"port":8080.5})"}) {
    EXPECT_EQ(api.Send("POST", "/api/network/port", bad).body,
              R"({"message":"Internal Server Error"})")
        << bad;
  }
}

TEST(NetworkRoutes, ThePortTheRunningCoreHoldsIsItsOwn) {
  RefCore core("rules: ['MATCH,DIRECT']\n");
  auto mixed = core.OpenMixedPort();
  NetworkApi api(core.port());
  // The port counts as taken, so the answer below comes from knowing that the core holds it and
  // not from finding it free.
  EXPECT_FALSE(CheckPort(mixed));
  EXPECT_EQ(api.Port(mixed), nlohmann::json({{"port", mixed}}));
  // A port held by another listener is still passed over while the core runs.
  HeldPort other;
  EXPECT_GT(api.Port(other.port)["port"].get<std::int64_t>(), other.port);
}

}  // namespace
}  // namespace varnix::network
