// varnix-devhost run as a child on a free loopback port, and requests to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/client.h"
#include "support/x_display.h"

namespace varnix::testing {

class DevHost : public Program {
 public:
  // Starts `bin --listen 127.0.0.1:0` with `env` added and waits for its address line; throws
  // with the program's error output when none comes.
  DevHost(const std::string& bin, const std::vector<std::string>& env);

  // "http://127.0.0.1:PORT/"
  const std::string& url() const { return url_; }
  // A request to url() + path; a failed exchange is a test failure and an empty answer.
  http::Response Call(const std::string& method, const std::string& path,
                      const std::string& body = "");

 private:
  std::string url_;
  std::shared_ptr<http::Client> client_ = http::BuildRestClient();
};

}  // namespace varnix::testing
