/*
 * Starts the dev host on port 0, so the system picks a free port, and learns the real address from
 * the first output line. Calls join that address and the path as they stand.
 */
#include "support/devhost.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace varnix::testing {

using namespace std::chrono_literals;

DevHost::DevHost(const std::string& bin, const std::vector<std::string>& env)
    : Program(bin, {"--listen", "127.0.0.1:0"}, env) {
  auto url = ReadLine(30s);
  if (!url) throw std::runtime_error("the dev host did not start: " + Stderr());
  url_ = *url;
}

http::Response DevHost::Call(const std::string& method, const std::string& path,
                             const std::string& body) {
  auto response = client_->Do({.method = method, .url = url_ + path, .body = body});
  EXPECT_TRUE(response) << response.error().Text();
  return response ? *response : http::Response{};
}

}  // namespace varnix::testing
