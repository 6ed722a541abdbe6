/*
 * Reads the page's request from JSON, writes the answer back as JSON, bounds the time limit of a
 * call and strips private parts from URLs. nlohmann::json finds the two conversion functions by
 * argument-dependent lookup, so they must stay in the namespace of Request and Response.
 * RedactURLs locates each URL inside a longer text and leaves the cutting to RedactURL.
 */
#include "cors/relay.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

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

}  // namespace

// A missing or null member leaves the field at its default; a member of the wrong type throws, so
// the caller must expect an exception.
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
    // Without this check get would silently cut a fraction, turning 1.5 into 1.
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
  // 45 stays 45, while 300 becomes 120.
  return std::chrono::seconds(std::min<std::int64_t>(seconds, kClientTimeout.count()));
}

std::string RedactURL(std::string_view url) {
  auto scheme_end = url.find("://");
  size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto end = url.find_first_of("?#", authority);
  std::string_view kept = url.substr(0, end);
  // An '@' counts only before the first slash of the path, so one inside the path stays. The last
  // one is taken, which removes a password that itself contains '@' in full.
  auto host_end = std::min(kept.find('/', authority), kept.size());
  auto at = kept.substr(0, host_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(kept);
  return std::string(kept.substr(0, authority)) + std::string(kept.substr(at + 1));
}

std::string RedactURLs(std::string_view text) {
  std::string out;
  size_t copied = 0;
  // `copied` marks the end of the input already written out. The walk back to the scheme's start
  // stops there, so no character is written twice.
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
    // The loop's step adds 3 again, so the search resumes exactly at `end`.
    mark = end - 3;  // the next search starts after this URL
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

// Names that differ only in case meet under one canonical key, and their values keep the order of
// arrival.
Response RelayAnswer(http::Response answer) {
  Response relayed{.Data = std::move(answer.body), .StatusCode = answer.status};
  for (const auto& [name, value] : answer.headers) {
    relayed.Headers[http::CanonicalHeaderKey(name)].push_back(value);
  }
  return relayed;
}


}  // namespace varnix::cors
