// SRV lookups through GET "/api/dns/srv" over DNS-over-HTTPS against the simulated world, with 1, 3
// and 7 upstreams of different delays. Prints each lookup's latency next to the fastest
// upstream's delay and next to one exchange straight with that upstream (FastestUpstreamAlone):
// the goal is the fastest upstream plus a small constant.
//
//   build/bench/varnix_dns_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>
#include <sys/resource.h>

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

// CPU time of the whole process (every thread), in milliseconds: the exchanges run on threads of
// their own, which the benchmark's own CPU time does not see.
double ProcessCpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// One untimed call before the measured ones, then the pause that follows each of them: the
// figures are those of a warm client, whose connections are open and whose process has its trust
// store loaded, which a cold first call would add to the average.
template <class Call>
void WarmUp(const Call& call, std::chrono::milliseconds pause) {
  call();
  std::this_thread::sleep_for(pause);
}

// Measures the process's CPU time over the benchmark's loop; the pauses sleep and cost none.
struct CpuPerIteration {
  benchmark::State& state;
  double start = ProcessCpuMs();
  ~CpuPerIteration() {
    state.counters["cpu_ms"] =
        benchmark::Counter(ProcessCpuMs() - start, benchmark::Counter::kAvgIterations);
  }
};

// The SRV query for _api._https.nuvrel.test.
const std::string kSrvQuery(
    "\x12\x34\x01\x00\0\x01\0\0\0\0\0\0\x04_api\x06_https\x06nuvrel\x04test\0\0\x21\0\x01", 41);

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
  auto lookup = [&] {
    auto response = backend->router.Dispatch(
        {.method = "GET", .target = "/api/dns/srv?service=api&protocol=https&name=nuvrel.test"});
    if (response.status != 200) state.SkipWithError(response.body.c_str());
  };
  WarmUp(lookup, slowest);
  CpuPerIteration cpu{state};
  for (auto _ : state) {
    lookup();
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
  auto query = dns::ParseMessage(kSrvQuery);
  auto exchange = [&] {
    auto answer = (*upstream)->Exchange(*query);
    if (!answer) state.SkipWithError(answer.error().Text().c_str());
  };
  WarmUp(exchange, std::chrono::milliseconds(50));
  CpuPerIteration cpu{state};
  for (auto _ : state) {
    exchange();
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
  auto lookup = [&] {
    auto addresses = resolver.LookupHost("echo.world.test");
    if (!addresses) state.SkipWithError(addresses.error().Text().c_str());
  };
  WarmUp(lookup, std::chrono::milliseconds(50));
  CpuPerIteration cpu{state};
  for (auto _ : state) {
    lookup();
    Pause(state, std::chrono::milliseconds(50));
  }
}
// The floor: the same SRV query posted with one bare libcurl handle that keeps its connection,
// the least any DNS-over-HTTPS client can do against this upstream.
void BareExchange(benchmark::State& state) {
  auto fastest_ms = static_cast<int>(state.range(0));
  auto names = varnix::testing::UpstreamNames(*world);
  varnix::testing::SetUpstream(*world, names.front(), "normal", fastest_ms);
  auto url = varnix::testing::UpstreamUrls(*world, {names.front()}).front();
  auto ca_file = world->info()["ca_file"].get<std::string>();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(curl_slist_append(nullptr, "Content-Type: application/dns-message"),
                        "Accept: application/dns-message"),
      &curl_slist_free_all);
  std::string answer;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, kSrvQuery.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(kSrvQuery.size()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
      });
  auto exchange = [&] {
    answer.clear();
    if (auto code = curl_easy_perform(curl.get()); code != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(code));
    }
  };
  WarmUp(exchange, std::chrono::milliseconds(50));
  CpuPerIteration cpu{state};
  for (auto _ : state) {
    exchange();
    Pause(state, std::chrono::milliseconds(50));
  }
  state.counters["fastest_ms"] = fastest_ms;
}
BENCHMARK(BareExchange)
    ->Arg(0)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50);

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
