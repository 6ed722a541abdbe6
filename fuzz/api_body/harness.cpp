// The local API's router and body parsing: a request with any method, target, header and body
// goes through the real router to handlers that read parameters, the query and the JSON body.
#include <fuzzer/FuzzedDataProvider.h>

#include "api/envelope.h"
#include "api/router.h"
#include "daemonapi/clash_data.h"

namespace {

using namespace varnix;

// Builds the route table on the first call and returns that same router for every later input, so
// a run pays only for dispatch. The router is never deleted, so the reference stays valid until
// the process exits.
api::Router& TheRouter() {
  static api::Router* router = [] {
    auto* made = new api::Router();
    // Looks up a header on the fuzzed list and drops the result, so the search itself gets
    // exercised before next(ctx) passes control on.
    made->Use([](api::Context& ctx, const api::Next& next) {
      (void)api::FindHeader(ctx.request().headers, "Content-Type");
      return next(ctx);
    });
    auto group = made->MakeGroup("/api/clash");
    group.POST("/", [](api::Context& ctx) -> errors::Status {
      auto data = api::ParseBody<daemonapi::ClashData>(ctx);
      if (!data) return std::unexpected(data.error());
      ctx.JSON(200, {{"data", *data}});
      return {};
    });
    group.GET("/items/:id", [](api::Context& ctx) -> errors::Status {
      ctx.JSON(200, {{"id", ctx.Param("id")}, {"q", ctx.QueryParam("q")}});
      return {};
    });
    made->Root().PUT("/api/value/:key", [](api::Context& ctx) -> errors::Status {
      // Unlike the POST handler, passes the decode result on without testing it first.
      auto body = api::DecodeBody(ctx);
      return api::WithDataResponse(ctx, body);
    });
    return made;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  api::Request request;
  request.method = input.PickValueInArray({"GET", "POST", "PUT", "HEAD", "DELETE", "OPTIONS"});
  request.target = input.ConsumeRandomLengthString(256);
  request.headers.emplace_back(input.ConsumeRandomLengthString(32),
                               input.ConsumeRandomLengthString(64));
  // Must come last, since it takes every byte the target and header left over.
  request.body = input.ConsumeRemainingBytesAsString();
  auto response = TheRouter().Dispatch(std::move(request));
  // A status of 599 passes, while 0 or 600 traps, which the fuzzer reports as a crash.
  if (response.status < 100 || response.status > 599) __builtin_trap();
  return 0;
}
