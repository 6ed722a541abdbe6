// SRV lookups through GET "/api/dns/srv" over DNS-over-HTTPS against the simulated world, with 1, 3
// and 7 upstreams of different delays. Prints each lookup's latency next to the fastest
// upstream's delay and next to one exchange straight with that upstream (FastestUpstreamAlone):
// the goal is the fastest upstream plus a small constant.
//
//   build/bench/varnix_dns_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/backend.h"
#include "dns/client.h"
#include "dns/routes.h"
#include "doh_world.h"

namespace {

using namespace varnix;

varnix::testing::World* world = nullptr;

// Each measured call starts after a pause: the slower exchanges of the call before have ended,
// the world (one Python process for all upstreams) is idle, and TCP is out of its delayed-ACK
// rhythm with the world's server, which writes header and body apart. That is what a user's
// lookup meets; back to back, every exchange with the world would cost 40 ms more.
void Pause(benchmark::State& state, std::chrono::milliseconds pause) {
  state.PauseTiming();
  std::this_thread::sleep_for(pause);
  state.ResumeTiming();
}

// Upstream i answers after fastest + 20 * i ms; the lookup asks the `count` slowest of them plus
// the fastest, slowest first, so that the order of asking cannot explain a fast answer.
void SrvLookup(benchmark::State& state) {
  auto count = static_cast<size_t>(state.range(0));
  auto fastest_ms = static_cast<int>(state.range(1));
  auto names = varnix::testing::UpstreamNames(*world);
  for (size_t i = 0; i < names.size(); ++i) {
    varnix::testing::SetUpstream(*world, names[i], "normal", fastest_ms + 20 * static_cast<int>(i));
  }
  std::vector<std::string> asked(names.begin() + 1, names.begin() + static_cast<long>(count));
  std::reverse(asked.begin(), asked.end());
  asked.push_back(names.front());
  auto client = dns::BuildClient(varnix::testing::UpstreamUrls(*world, asked));
  dns::SetDefaultResolver(std::make_shared<const dns::NameResolver>(client->Resolver()));

  Registry registry;
  registry.Provide<api::Backend>(&api::BuildBackend);
  dns::BuildDNSRoute(registry);
  auto backend = *registry.Invoke<api::Backend>();
  auto slowest = std::chrono::milliseconds(fastest_ms + 20 * static_cast<int>(count) + 50);
  for (auto _ : state) {
    auto response = backend->router.Dispatch(
        {.method = "GET", .target = "/api/dns/srv?service=api&protocol=https&name=nuvrel.test"});
    if (response.status != 200) state.SkipWithError(response.body.c_str());
    Pause(state, slowest);
  }
  state.counters["upstreams"] = static_cast<double>(count);
  state.counters["fastest_ms"] = fastest_ms;
}
// The fastest upstream's own answer time: one exchange straight with it, no resolver, no route.
void FastestUpstreamAlone(benchmark::State& state) {
  auto fastest_ms = static_cast<int>(state.range(0));
  auto names = varnix::testing::UpstreamNames(*world);
  varnix::testing::SetUpstream(*world, names.front(), "normal", fastest_ms);
  auto upstream = dns::Upstream::Make(
      varnix::testing::UpstreamUrls(*world, {names.front()}).front(), dns::kUpstreamTimeout);
  // An SRV query for _api._https.nuvrel.test.
  std::string wire(
      "\x12\x34\x01\x00\0\x01\0\0\0\0\0\0\x04_api\x06_https\x06nuvrel\x04test\0\0\x21\0\x01", 41);
  auto query = dns::ParseMessage(wire);
  for (auto _ : state) {
    auto answer = (*upstream)->Exchange(*query);
    if (!answer) state.SkipWithError(answer.error().Text().c_str());
    Pause(state, std::chrono::milliseconds(50));
  }
  state.counters["fastest_ms"] = fastest_ms;
}
BENCHMARK(FastestUpstreamAlone)
    ->Arg(0)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50);

// A host name as every HTTP client looks it up (A and AAAA), over the fastest upstream alone.
void HostLookup(benchmark::State& state) {
  auto names = varnix::testing::UpstreamNames(*world);
  varnix::testing::SetUpstream(*world, names.front(), "normal", 0);
  auto client = dns::BuildClient(varnix::testing::UpstreamUrls(*world, {names.front()}));
  auto resolver = client->Resolver();
  for (auto _ : state) {
    auto addresses = resolver.LookupHost("echo.world.test");
    if (!addresses) state.SkipWithError(addresses.error().Text().c_str());
    Pause(state, std::chrono::milliseconds(50));
  }
}
BENCHMARK(HostLookup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

BENCHMARK(SrvLookup)
    ->ArgsProduct({{1, 3, 7}, {0, 20}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  varnix::testing::World the_world;
  world = &the_world;
  ::setenv("VARNIX_SETTINGS_FILE", the_world.info()["settings_file"].get<std::string>().c_str(), 1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  varnix::testing::ResetUpstreams(the_world);
  return 0;
}
