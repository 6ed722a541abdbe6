// The DNS-over-HTTPS upstream client (RFC 8484): one handle per resolver URL, and the exchange of
// one message with several upstreams at once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dns/message.h"
#include "errors/errors.h"
#include "http/client.h"

namespace varnix::dns {

class Upstream {
 public:
  // A handle for an "https://host[:port][/path]" URL (no path: "/dns-query"); any other URL is
  // rejected. The upstream's own host name is always looked up with the system's resolver.
  static errors::Result<std::shared_ptr<const Upstream>> Make(const std::string& url,
                                                              std::chrono::milliseconds timeout);

  // Posts the query and returns the answer, which must be a response to the same question.
  errors::Result<Message> Exchange(const Message& query) const;
  const std::string& url() const { return url_; }
  // How long the last exchange took to answer: zero before the first, the maximum after a failure.
  std::chrono::microseconds LastAnswerTime() const { return std::chrono::microseconds(last_us_); }

  Upstream(std::string url, std::shared_ptr<http::Client> http)
      : url_(std::move(url)), http_(std::move(http)) {}

 private:
  // The answer in an HTTP response to the query, checked.
  errors::Result<Message> AnswerOf(const Message& query,
                                   errors::Result<http::Response> response) const;

  std::string url_;
  std::shared_ptr<http::Client> http_;
  mutable std::atomic<std::chrono::microseconds::rep> last_us_ = 0;
};

using UpstreamList = std::vector<std::shared_ptr<const Upstream>>;

// Asks every upstream at once and returns the first answer; the other exchanges run on to their
// own end. When all fail, the error joins theirs.
errors::Result<Message> ExchangeParallel(const UpstreamList& upstreams, const Message& query);

// The order in which ExchangeParallel starts the exchanges: soonest last answer first (not yet
// asked counts as soonest), failed last, ties in list order. On a busy machine the exchanges
// started first get the CPU first, so the upstream likely to win is not queued behind the others.
UpstreamList AskingOrder(const UpstreamList& upstreams);

}  // namespace varnix::dns
