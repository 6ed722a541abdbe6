// The relay's request and answer, and the redaction of what it logs (routes.h has its route).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"

namespace varnix::cors {

struct Request {
  std::string Url;
  std::string Method;  // empty: GET
  std::map<std::string, std::string> Headers;
  std::string Body;
  std::int64_t Timeout = 0;  // seconds; 0 or less: the default
};
void from_json(const nlohmann::json& json, Request& request);

struct Response {
  std::string Data;
  int StatusCode = 0;
  std::string Error;
  std::map<std::string, std::vector<std::string>> Headers;  // canonical names, values in order
};
void to_json(nlohmann::json& json, const Response& response);

// The page's view of an answer: its body and status, its headers by canonical name.
Response RelayAnswer(http::Response answer);

// The time limit of one call: `seconds`, 10 s when 0 or less, never above the client's 120 s.
std::chrono::seconds EffectiveTimeout(std::int64_t seconds);

// The URL without its user information and without its query and fragment.
std::string RedactURL(std::string_view url);
// The text with every URL in it redacted (a URL here starts with "<scheme>://").
std::string RedactURLs(std::string_view text);

}  // namespace varnix::cors
