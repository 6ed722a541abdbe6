// The page runtime carried by the page's own requests, for shells that answer the page's requests
// themselves (the window's scheme, the dev host's HTTP):
//   POST /__varnix/message         one runtime message from the page (PageMessage as JSON)
//   GET  /__varnix/events?after=N  events with a sequence number above N, waiting up to 20 s for
//                                  one ({"next": N, "events": [{seq, event, data}]}); N < 0
//                                  answers at once with the current number
// A web view that only makes requests keeps the app process free of a script engine: messages
// and events never need a script value on this side.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "api/http.h"
#include "window/shell.h"

namespace varnix::window {

// Answers of runtime endpoints (also the dev host's own): JSON, and a line of plain text.
api::Response JsonAnswer(int status, const nlohmann::json& body);
api::Response TextAnswer(int status, std::string text);

class RuntimeChannel {
 public:
  static constexpr std::string_view kPrefix = "/__varnix/";

  // `on_message` gets each well-formed message, on the request's thread; `on_delivered`, when
  // set, each event as a poll hands it to the page.
  explicit RuntimeChannel(std::function<void(const PageMessage&)> on_message,
                          std::function<void(const nlohmann::json&)> on_delivered = {});

  static bool IsRuntimePath(std::string_view path) { return path.starts_with(kPrefix); }

  // Answers a request under kPrefix; blocks the calling thread during a long poll.
  api::Response Handle(const api::Request& request);
  // Queues an event for the page; any thread.
  void Emit(std::string_view event, const nlohmann::json& data);
  // Answers open polls and every later one with 503, so a page still polling while the app
  // quits neither holds the quit up nor spins.
  void Stop();

 private:
  api::Response WaitForEvents(const api::Request& request);

  std::function<void(const PageMessage&)> on_message_;
  std::function<void(const nlohmann::json&)> on_delivered_;
  std::mutex mutex_;
  std::condition_variable events_changed_;
  std::deque<nlohmann::json> events_;  // the latest events, oldest first
  long long next_event_ = 0;           // sequence number of the next event
  bool stopped_ = false;
};

}  // namespace varnix::window
