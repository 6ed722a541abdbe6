#include "cors/relay.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "api/backend.h"
#include "api/envelope.h"
#include "core/must_invoke.h"

namespace varnix::cors {
namespace {

constexpr std::chrono::seconds kDefaultTimeout{10};
constexpr std::chrono::seconds kClientTimeout{120};

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool EndsUrl(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`';
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

errors::Status Fail(api::Context& ctx, const errors::Error& err) {
  return api::WithEmptyResponse(ctx, std::unexpected(err));
}

}  // namespace

void from_json(const nlohmann::json& json, Request& request) {
  if (!json.is_object()) {
    throw nlohmann::json::type_error::create(302, "the request must be a JSON object", &json);
  }
  auto member = [&](const char* name) -> const nlohmann::json* {
    auto found = json.find(name);
    return found != json.end() && !found->is_null() ? &*found : nullptr;
  };
  if (auto* url = member("url")) request.Url = url->get<std::string>();
  if (auto* method = member("method")) request.Method = method->get<std::string>();
  if (auto* headers = member("headers")) {
    request.Headers = headers->get<std::map<std::string, std::string>>();
  }
  if (auto* body = member("body")) request.Body = body->get<std::string>();
  if (auto* timeout = member("timeout")) {
    if (!timeout->is_number_integer()) {
      throw nlohmann::json::type_error::create(302, "timeout must be an integer", timeout);
    }
    request.Timeout = timeout->get<std::int64_t>();
  }
}

void to_json(nlohmann::json& json, const Response& response) {
  json = {{"data", response.Data},
          {"status", response.StatusCode},
          {"error", response.Error},
          {"headers", response.Headers}};
}

std::chrono::seconds EffectiveTimeout(std::int64_t seconds) {
  if (seconds <= 0) return kDefaultTimeout;
  return std::chrono::seconds(std::min<std::int64_t>(seconds, kClientTimeout.count()));
}

std::string RedactURL(std::string_view url) {
  auto scheme_end = url.find("://");
  size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto end = url.find_first_of("?#", authority);
  std::string_view kept = url.substr(0, end);
  auto host_end = std::min(kept.find('/', authority), kept.size());
  auto at = kept.substr(0, host_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(kept);
  return std::string(kept.substr(0, authority)) + std::string(kept.substr(at + 1));
}

std::string RedactURLs(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t mark = text.find("://"); mark != std::string_view::npos;
       mark = text.find("://", mark + 3)) {
    size_t start = mark;
    while (start > copied && IsSchemeChar(text[start - 1])) --start;
    if (start == mark) continue;  // no scheme before it
    size_t end = mark + 3;
    while (end < text.size() && !EndsUrl(text[end])) ++end;
    // Punctuation that closes the URL's sentence, such as the colon of "<url>: <reason>".
    while (end > mark + 3 &&
           std::string_view(":,;.)").find(text[end - 1]) != std::string_view::npos) {
      --end;
    }
    out.append(text.substr(copied, start - copied));
    out += RedactURL(text.substr(start, end - start));
    copied = end;
    mark = end - 3;  // the next search starts after this URL
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

Response RelayAnswer(http::Response answer) {
  Response relayed{.Data = std::move(answer.body), .StatusCode = answer.status};
  for (const auto& [name, value] : answer.headers) {
    relayed.Headers[http::CanonicalHeaderKey(name)].push_back(value);
  }
  return relayed;
}

void BuildCorsRoute(Registry& registry) {
  auto client = http::BuildBrowserClient();
  auto group = MustInvoke<api::Backend>(registry)->router.MakeGroup("/api/cors");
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
      ReplaceAll(logged, request->Url, RedactURL(request->Url));
      spdlog::info("network request failed: {}", RedactURLs(logged));
      return Fail(ctx, response.error());
    }
    if (response->status >= 400) {
      spdlog::info("network request {}: {}", response->status, response->body);
    }
    ctx.JSON(200, RelayAnswer(std::move(*response)));
    return {};
  });
}

}  // namespace varnix::cors
