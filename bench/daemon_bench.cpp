// The status poll over the daemon's socket, as the app's watchdog makes it several times a second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/http_client.h"
#include "daemon/server.h"
#include "servicemode/service.h"

namespace {

using namespace varnix;

class NoBlocker final : public dnsblock::DnsBlock {
 public:
  errors::Status Start(std::string_view) override { return {}; }
  errors::Status Stop() override { return {}; }
};

// One daemon for the whole run, trusting this program.
struct Daemon {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("varnix-bench-" + std::to_string(::getpid()));
  std::string socket = (dir / "service.sock").string();
  std::shared_ptr<service::Server> server;
  std::thread serving;
  Daemon() {
    std::filesystem::create_directories(dir);
    int self = ::open("/proc/self/exe", O_RDONLY);
    std::ofstream(dir / "trusted") << *service::Sha256Hex(self) << "  bench\n";
    ::close(self);
    ::chmod((dir / "trusted").c_str(), 0644);
    server = std::make_shared<service::Server>(
        std::make_shared<NoBlocker>(), *service::DigestTrust::Load((dir / "trusted").string()));
    serving = std::thread([this] { (void)server->Run(socket); });
    while (!std::filesystem::exists(socket))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Daemon() {
    server->Stop();
    serving.join();
    std::filesystem::remove_all(dir);
  }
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

}  // namespace

BENCHMARK_MAIN();
