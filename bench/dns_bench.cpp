// SRV lookups through GET "/api/dns/srv" over DNS-over-HTTPS against the simulated world, with 1, 3
// and 7 upstreams of different delays. Prints each lookup's latency next to the fastest
// upstream's own delay: the goal is the fastest upstream plus a small constant.
//
//   build/bench/varnix_dns_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/backend.h"
#include "dns/client.h"
#include "dns/routes.h"
#include "doh_world.h"

namespace {

using namespace varnix;

testing::World* world = nullptr;

// Upstream i answers after fastest + 20 * i ms; the lookup asks the `count` slowest of them plus
// the fastest, slowest first, so that the order of asking cannot explain a fast answer.
void SrvLookup(benchmark::State& state) {
  auto count = static_cast<size_t>(state.range(0));
  auto fastest_ms = static_cast<int>(state.range(1));
  auto names = testing::UpstreamNames(*world);
  for (size_t i = 0; i < names.size(); ++i) {
    testing::SetUpstream(*world, names[i], "normal", fastest_ms + 20 * static_cast<int>(i));
  }
  std::vector<std::string> asked(names.begin() + 1, names.begin() + static_cast<long>(count));
  std::reverse(asked.begin(), asked.end());
  asked.push_back(names.front());
  auto client = dns::BuildClient(testing::UpstreamUrls(*world, asked));
  dns::SetDefaultResolver(std::make_shared<const dns::NameResolver>(client->Resolver()));

  Registry registry;
  registry.Provide<api::Backend>(&api::BuildBackend);
  dns::BuildDNSRoute(registry);
  auto backend = *registry.Invoke<api::Backend>();
  for (auto _ : state) {
    auto response = backend->router.Dispatch(
        {.method = "GET", .target = "/api/dns/srv?service=api&protocol=https&name=nuvrel.test"});
    if (response.status != 200) state.SkipWithError(response.body.c_str());
  }
  state.counters["upstreams"] = static_cast<double>(count);
  state.counters["fastest_ms"] = fastest_ms;
}
BENCHMARK(SrvLookup)
    ->ArgsProduct({{1, 3, 7}, {0, 20}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testing::World the_world;
  world = &the_world;
  ::setenv("VARNIX_SETTINGS_FILE", the_world.info()["settings_file"].get<std::string>().c_str(), 1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  testing::ResetUpstreams(the_world);
  return 0;
}
