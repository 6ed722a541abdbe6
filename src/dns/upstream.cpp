/*
 * Sends DNS messages to DNS-over-HTTPS servers and checks what comes back. Make validates the URL
 * once and gives the handle its HTTP client; Exchange posts a query, has the answer matched
 * against it and records the time taken. ExchangeParallel sorts the upstreams by those recorded
 * times and races them on worker threads, so each exchange influences the starting order of later
 * ones.
 */
#include "dns/upstream.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "dns/workers.h"

namespace varnix::dns {
namespace {

constexpr const char* kDnsMessage = "application/dns-message";
constexpr const char* kDefaultPath = "/dns-query";
// A DNS message never exceeds what a 2-byte length can say.
constexpr std::size_t kMaxMessage = 65535;

// The URL with the default path filled in, or nothing when it is not a usable https URL.
std::optional<std::string> UpstreamUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // libcurl returns each part as an allocated string, which is copied and then released with
  // curl_free.
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string value = text;
    curl_free(text);
    return value;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  // A missing scheme compares unequal to "https" as well, so it is rejected here too.
  if (scheme != "https" || !host || host->empty()) return std::nullopt;
  auto path = part(CURLUPART_PATH);
  // libcurl reports "/" for a URL without a path, so a bare host and a host with a lone slash both
  // get the default path.
  if (!path || *path == "/" || path->empty()) {
    curl_url_set(parsed.get(), CURLUPART_PATH, kDefaultPath, 0);
  }
  return part(CURLUPART_URL);
}

// One parallel exchange: the first answer, or every failure.

}  // namespace

errors::Result<std::shared_ptr<const Upstream>> Upstream::Make(const std::string& url,
                                                               std::chrono::milliseconds timeout) {
  auto usable = UpstreamUrl(url);
  if (!usable) return errors::Fail("dns: unsupported upstream " + errors::Quote(url));
  auto http = std::make_shared<http::Client>(http::ClientOptions{
      .default_headers = {{"Content-Type", kDnsMessage}, {"Accept", kDnsMessage}},
      .timeout = timeout,
      .max_body_bytes = kMaxMessage,
      .resolver = http::HostResolverPtr{},  // the system's: never a loop back into DNS-over-HTTPS
      .no_proxy = true,
  });
  return std::make_shared<const Upstream>(*usable, std::move(http));
}

errors::Result<Message> Upstream::Exchange(const Message& query) const {
  // ID 0 on the wire keeps answers cacheable (RFC 8484, 4.1); the answer gets the query's back.
  Message outgoing = query;
  outgoing.id = 0;
  auto started = std::chrono::steady_clock::now();
  // AnswerOf gets the original query, not the outgoing copy, because it needs the caller's ID to
  // put into the answer.
  auto answer = AnswerOf(query, http_->Do({.method = "POST", .url = url_, .body = Pack(outgoing)}));
  // The maximum makes AskingOrder put a failed upstream behind those that answered. The time
  // includes parsing and checking the answer.
  last_us_ = answer ? std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count()
                    : std::numeric_limits<std::chrono::microseconds::rep>::max();
  return answer;
}

errors::Result<Message> Upstream::AnswerOf(const Message& query,
                                           errors::Result<http::Response> response) const {
  if (!response) return std::unexpected(response.error());
  auto fail = [&](std::string_view reason) {
    return errors::Fail(fmt::format("POST {}: {}", url_, reason));
  };
  if (response->status != 200) return fail(fmt::format("unexpected status {}", response->status));
  auto answer = ParseMessage(response->body);
  if (!answer) return fail(answer.error().Text());
  // The rcode is not examined, so a reply saying that the name does not exist still counts as an
  // answer.
  if (!answer->response || answer->questions != query.questions) {
    return fail("the answer is not for the query");
  }
  answer->id = query.id;
  return answer;
}

errors::Result<Message> ExchangeParallel(const UpstreamList& upstreams, const Message& query) {
  if (upstreams.empty()) return errors::Fail("dns: no upstream to ask");
  // A single upstream is asked on the calling thread, and its error is returned as it is.
  if (upstreams.size() == 1) return upstreams.front()->Exchange(query);
  std::vector<std::function<errors::Result<Message>()>> attempts;
  for (const auto& upstream : AskingOrder(upstreams)) {
    // Upstream and query are captured by value because exchanges that lose the race go on after
    // this function has returned.
    attempts.emplace_back([upstream, query] { return upstream->Exchange(query); });
  }
  auto raced = FirstSuccess(std::move(attempts));
  if (raced.success) return *raced.success;
  return errors::Fail(fmt::format("all upstreams failed: {}", fmt::join(raced.failures, "; ")));
}

UpstreamList AskingOrder(const UpstreamList& upstreams) {
  auto order = upstreams;
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a->LastAnswerTime() < b->LastAnswerTime();
  });
  return order;
}

}  // namespace varnix::dns
