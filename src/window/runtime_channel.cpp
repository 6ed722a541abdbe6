/*
 * Carries messages from the page to a callback and events back to it by long polling. Emit numbers
 * and queues events, and WaitForEvents sleeps on the condition variable until one is newer than
 * the page's last number, the wait runs out or Stop is called. Delivery does not remove events, so
 * several polls can each receive the same one.
 */
#include "window/runtime_channel.h"

#include <chrono>
#include <utility>

#include "text/text.h"
#include "window/app_service.h"

namespace varnix::window {
namespace {

using namespace std::chrono_literals;

// Enough for any burst between two polls; a page that falls further behind misses the oldest.
constexpr size_t kKeptEvents = 1000;
constexpr auto kLongPoll = 20s;

std::optional<long long> QueryNumber(std::string_view query, std::string_view name) {
  auto key = std::string(name) + "=";
  auto at = query.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  auto value = query.substr(at + key.size());
  // Without a further "&", find gives npos and the rest of the query is the value.
  value = value.substr(0, value.find('&'));
  return text::ParseInteger<long long>(value);
}

}  // namespace

api::Response JsonAnswer(int status, const nlohmann::json& body) {
  return {.status = status,
          .headers = {{"Content-Type", "application/json"}},
          .body = body.dump(),
          .written = true};
}

api::Response TextAnswer(int status, std::string text) {
  return {.status = status,
          .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
          .body = std::move(text) + "\n",
          .written = true};
}

RuntimeChannel::RuntimeChannel(std::function<void(const PageMessage&)> on_message,
                               std::function<void(const nlohmann::json&)> on_delivered)
    : on_message_(std::move(on_message)), on_delivered_(std::move(on_delivered)) {}

api::Response RuntimeChannel::Handle(const api::Request& request) {
  // The min keeps substr from throwing when the path is shorter than the prefix.
  auto what = request.Path().substr(std::min(request.Path().size(), kPrefix.size()));
  if (what == "message" && request.method == "POST") {
    auto message = ParsePageMessage(request.body);
    if (!message) {
      ShellLog().warn("page message: {}", message.error());
      return TextAnswer(400, message.error().Text());
    }
    on_message_(*message);
    return {.status = 204, .written = true};
  }
  if (what == "events" && request.method == "GET") return WaitForEvents(request);
  return TextAnswer(404, "no such runtime endpoint");
}

api::Response RuntimeChannel::WaitForEvents(const api::Request& request) {
  auto after = QueryNumber(request.Query(), "after");
  if (!after) return TextAnswer(400, "events: the query needs after=<number>");
  std::unique_lock lock(mutex_);
  if (*after >= 0) {
    // next_event_ - 1 is the newest number. With events 0 to 2 queued, after=1 returns event 2 at
    // once, while after=2 waits.
    events_changed_.wait_for(lock, kLongPoll, [&] { return stopped_ || next_event_ - 1 > *after; });
  }
  if (stopped_) return TextAnswer(503, "the app is quitting");
  auto events = nlohmann::json::array();
  if (*after >= 0) {
    for (const auto& event : events_) {
      if (event["seq"].get<long long>() <= *after) continue;
      // Runs with mutex_ held, so the callback must not call Emit or Stop on this channel: the
      // mutex is not recursive.
      if (on_delivered_) on_delivered_(event);
      events.push_back(event);
    }
  }
  // After a wait that ran out, `events` is empty and the page can poll again from `next`.
  return JsonAnswer(200, {{"next", next_event_ - 1}, {"events", std::move(events)}});
}

void RuntimeChannel::Emit(std::string_view event, const nlohmann::json& data) {
  std::lock_guard lock(mutex_);
  events_.push_back({{"seq", next_event_++}, {"event", event}, {"data", data}});
  if (events_.size() > kKeptEvents) events_.pop_front();
  // Several polls may be waiting, and each has to check its own `after`.
  events_changed_.notify_all();
}

void RuntimeChannel::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  events_changed_.notify_all();
}

}  // namespace varnix::window
