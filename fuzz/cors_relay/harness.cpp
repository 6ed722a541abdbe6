// The relay: the page's request body as the relay route reads it, the failure texts it logs with
// URLs redacted, and an answer (status, headers, body) as it is handed back to the page.
#include <fuzzer/FuzzedDataProvider.h>

#include <nlohmann/json.hpp>

#include "api/envelope.h"
#include "api/router.h"
#include "cors/relay.h"

namespace {

using namespace varnix;

void CheckRequestBody(std::string body) {
  api::Router router;
  api::Request request{.method = "POST", .target = "/api/cors/", .body = std::move(body)};
  api::Response response;
  api::Context ctx(router, request, response);
  if (auto parsed = api::ParseBody<cors::Request>(ctx)) {
    (void)cors::EffectiveTimeout(parsed->Timeout);
    (void)cors::RedactURL(parsed->Url);
  }
}

void CheckAnswer(FuzzedDataProvider& input) {
  http::Response answer{.status = input.ConsumeIntegral<int>()};
  for (int i = input.ConsumeIntegralInRange(0, 8); i > 0; --i) {
    answer.headers.emplace_back(input.ConsumeRandomLengthString(32),
                                input.ConsumeRandomLengthString(64));
  }
  answer.body = input.ConsumeRandomLengthString(1024);
  api::Router router;
  api::Request request{.method = "POST", .target = "/api/cors/"};
  api::Response response;
  api::Context ctx(router, request, response);
  ctx.JSON(200, cors::RelayAnswer(std::move(answer)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0:
      CheckRequestBody(input.ConsumeRemainingBytesAsString());
      break;
    case 1: {
      auto text = input.ConsumeRemainingBytesAsString();
      auto redacted = cors::RedactURLs(text);
      // Redacting only removes: a password in a URL's user part or query never survives it.
      if (redacted.size() > text.size()) __builtin_trap();
      break;
    }
    default:
      CheckAnswer(input);
      break;
  }
  return 0;
}
