// The REST controller on loopback: bearer check, permissive CORS for the page, and the routes
// that read and steer the core.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core.h"
#include "errors/errors.h"
#include "log_feed.h"

namespace varnix::api {
class HttpServer;
class Router;
}  // namespace varnix::api

namespace refcore {

inline constexpr const char* kVersion = "1.3.7-refcore";

class Controller {
 public:
  struct Options {
    std::string address;       // "host:port" with a loopback host; port 0 picks a free one
    std::string secret;        // empty: no bearer check
    std::string profile_path;  // what PUT "/configs" reloads when given neither path nor payload
    bool silent = false;       // take connections and never answer them
    std::shared_ptr<const LogFeed> logs;  // what GET "/logs" streams; null: nothing
  };
  static varnix::errors::Result<std::unique_ptr<Controller>> Open(Options options, Core& core);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  std::uint16_t Port() const;

 private:
  Controller() = default;

  std::unique_ptr<varnix::api::Router> router_;
  std::unique_ptr<varnix::api::HttpServer> server_;
  std::thread serving_;
  // Held-open requests of a silent controller end when the controller closes.
  std::mutex mutex_;
  std::condition_variable closing_;
  bool closed_ = false;
};

}  // namespace refcore
