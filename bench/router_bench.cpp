// Dispatching requests through Backend, the way every page request to the local API goes.
#include <benchmark/benchmark.h>

#include "api/backend.h"

namespace {

using namespace varnix;

std::shared_ptr<api::Backend> MakeBackend() {
  static Registry registry;
  auto backend = *api::BuildBackend(registry);
  auto state = backend->router.MakeGroup("/api/state");
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    state.Add(method, "/:key", [](api::Context& ctx) -> errors::Status {
      ctx.JSON(200, {{"data", ctx.Param("key")}});
      return {};
    });
  }
  // Siblings the matcher has to pass over, as in the full route table.
  for (const char* group :
       {"/api/clash", "/api/autorun", "/api/sysproxy", "/api/upgrade", "/api/window"}) {
    backend->router.MakeGroup(group).GET("/", [](api::Context& ctx) -> errors::Status {
      ctx.NoContent(204);
      return {};
    });
  }
  return backend;
}

void Dispatch(benchmark::State& state, const char* method, const char* target) {
  auto backend = MakeBackend();
  for (auto _ : state) {
    auto response = backend->router.Dispatch({.method = method, .target = target});
    benchmark::DoNotOptimize(response);
  }
}

BENCHMARK_CAPTURE(Dispatch, version, "GET", "/api/version");
BENCHMARK_CAPTURE(Dispatch, state_param, "GET", "/api/state/user.profile");
BENCHMARK_CAPTURE(Dispatch, not_found, "GET", "/api/nothing/here");

}  // namespace

BENCHMARK_MAIN();
