/*
 * Registers a handler that turns the page's JSON into an outgoing request, sends it and wraps the
 * result in a JSON answer. Failures to parse or send leave through Fail. An error status from the
 * remote server, such as 404, still counts as a relayed answer: the page gets HTTP 200 with 404
 * inside.
 */
#include "cors/routes.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "api/backend.h"
#include "api/envelope.h"
#include "core/must_invoke.h"
#include "cors/relay.h"
#include "http/client.h"
#include "text/text.h"

namespace varnix::cors {
namespace {

errors::Status Fail(api::Context& ctx, const errors::Error& err) {
  return api::WithEmptyResponse(ctx, std::unexpected(err));
}

}  // namespace

void BuildCorsRoute(Registry& registry) {
  auto client = http::BuildBrowserClient();
  auto group = MustInvoke<api::Backend>(registry)->router.MakeGroup("/api/cors");
  // The client is captured by value because the handler runs after this function has returned.
  group.POST("/", [client](api::Context& ctx) -> errors::Status {
    auto request = api::ParseBody<Request>(ctx);
    if (!request) return Fail(ctx, request.error());
    http::Request outgoing{.method = request->Method.empty() ? "GET" : request->Method,
                           .url = request->Url,
                           .body = request->Body,
                           .timeout = EffectiveTimeout(request->Timeout)};
    for (const auto& [name, value] : request->Headers) outgoing.headers.emplace_back(name, value);

    auto response = client->Do(outgoing);
    if (!response) {
      // Sign-in URLs carry the password in their query: no URL query or user reaches the log.
      std::string logged = response.error().Text();
      // The request's own URL is replaced first, as a whole: RedactURLs would miss one without a
      // scheme and would stop early at a space or quote. It then handles the other URLs in the
      // message.
      text::ReplaceAll(logged, request->Url, RedactURL(request->Url));
      spdlog::info("network request failed: {}", RedactURLs(logged));
      return Fail(ctx, response.error());
    }
    if (response->status >= 400) {
      spdlog::info("network request {}: {}", response->status, response->body);
    }
    Response answer{.Data = std::move(response->body), .StatusCode = response->status};
    for (const auto& [name, value] : response->headers) {
      // Appending keeps repeated headers, such as several Set-Cookie lines, where an assignment
      // would keep only the last.
      answer.Headers[http::CanonicalHeaderKey(name)].push_back(value);
    }
    ctx.JSON(200, answer);
    return {};
  });
}

}  // namespace varnix::cors
