// The status poll over the daemon's socket, as the app's watchdog makes it several times a second,
// and GET "/api/clash/info", the page's most frequent call, next to a bare round trip on the
// socket.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "api/backend.h"
#include "clash/clash_backend.h"
#include "clash/manager.h"
#include "daemon/live_daemon.h"
#include "database/database.h"
#include "database/sqlite_database.h"
#include "http/client.h"
#include "os/process.h"
#include "servicemode/service.h"

namespace {

using namespace varnix;

// One daemon for the whole run, trusting this program and the reference core.
struct Daemon {
  testing::TempDir dir;
  testing::LiveDaemon server{dir.path(), CLASH_BIN};
  const std::string& socket = server.socket();
};

Daemon& TheDaemon() {
  static Daemon daemon;
  return daemon;
}

void StatusPoll(benchmark::State& state) {
  http::Client client({.unix_socket = TheDaemon().socket});  // one kept-alive connection per client
  for (auto _ : state) benchmark::DoNotOptimize(client.Do({.url = "http://localhost/clash/"}));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(StatusPoll)->Threads(1)->Threads(8)->UseRealTime();

void RunningAndData(benchmark::State& state) {
  auto client = servicemode::NewServiceClient(TheDaemon().socket, "");
  for (auto _ : state) {
    benchmark::DoNotOptimize(client->Running());
    benchmark::DoNotOptimize(client->Data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RunningAndData)->UseRealTime();

// The app's side: the manager with a running reference core, and the /api/clash routes.
struct App {
  std::shared_ptr<clash::Manager> manager;
  std::shared_ptr<api::Backend> backend;
  App() {
    ::setenv("XDG_DATA_HOME", TheDaemon().dir.path().c_str(), 1);
    auto service = servicemode::NewServiceClient(TheDaemon().socket, "");
    auto db = std::make_shared<database::AppData>(
        *database::OpenSqliteDatabase((TheDaemon().dir / "state.db").string()));
    manager = std::make_shared<clash::Manager>(
        db, service,
        clash::ManagerOptions{.port = os::PickPort(), .password = "bench", .core_path = CLASH_BIN});
    if (!manager->Start() || !manager->WaitClashUp(std::chrono::seconds(10))) std::abort();
    backend = clash::ClashBackend(manager, service);
  }
  ~App() { (void)manager->Stop(); }
};

// Two daemon requests: whether the core runs, and its controller address and secret.
void ClashInfoThroughTheRouter(benchmark::State& state) {
  App app;
  for (auto _ : state) {
    auto answer = app.backend->router.Dispatch({.method = "GET", .target = "/api/clash/info"});
    if (answer.status != 200) state.SkipWithError(answer.body.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ClashInfoThroughTheRouter)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor under every daemon request: GET "/version" written and read on one kept-alive
// connection, with no HTTP client library.
void RawSocketRoundTrip(benchmark::State& state) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{.sun_family = AF_UNIX};
  TheDaemon().socket.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  const std::string request = "GET /version HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string answer_end = R"({"data":{"version":3}})";
  std::string answer;
  char buffer[4096];
  for (auto _ : state) {
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      std::abort();
    answer.clear();
    while (!answer.ends_with(answer_end)) {
      auto n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) std::abort();
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RawSocketRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
