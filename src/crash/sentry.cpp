/*
 * Turns crash events into Sentry envelopes and posts them over HTTP. Dsn::Parse splits the address
 * once, and its parts later yield the URL, the auth header and the envelope's own header. Both
 * transports end in PostEnvelope, which builds the body and judges the reply. AsyncTransport
 * passes events from callers to one worker thread through queue_, with mutex_ guarding the queue,
 * the two flags and the thread's start; SyncTransport posts on the caller's thread and hands the
 * result back.
 */
#include "crash/sentry.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/random.h>

#include <array>

#include "http/client.h"
#include "settings/settings.h"

namespace varnix::crash {

errors::Result<Dsn> Dsn::Parse(std::string_view text) {
  auto fail = [&](const char* why) {
    return errors::Fail(fmt::format("invalid DSN {}: {}", errors::Quote(text), why));
  };
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return fail("no scheme");
  Dsn dsn;
  dsn.scheme = text.substr(0, scheme_end);
  if (dsn.scheme != "http" && dsn.scheme != "https") return fail("scheme must be http or https");
  auto rest = text.substr(scheme_end + 3);
  auto at = rest.find('@');
  if (at == std::string_view::npos) return fail("no public key");
  auto user = rest.substr(0, at);
  dsn.public_key = user.substr(0, user.find(':'));
  if (dsn.public_key.empty()) return fail("empty public key");
  rest = rest.substr(at + 1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("no project id");
  dsn.host = rest.substr(0, slash);
  auto path = rest.substr(slash);
  // The last slash parts the id from the prefix. For "/42" it is also the first, so path is left
  // empty.
  auto last = path.rfind('/');
  dsn.project_id = path.substr(last + 1);
  dsn.path = path.substr(0, last);
  if (dsn.host.empty()) return fail("empty host");
  if (dsn.project_id.empty() ||
      dsn.project_id.find_first_not_of("0123456789") != std::string::npos) {
    return fail("project id must be a number");
  }
  return dsn;
}

std::string Dsn::EnvelopeUrl() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path, project_id);
}

std::string Dsn::AuthHeader() const {
  return fmt::format("Sentry sentry_version=7, sentry_client=varnix/{}, sentry_key={}",
                     settings::Current().version, public_key);
}

std::string NewEventId() {
  std::array<unsigned char, 16> bytes{};
  for (size_t got = 0; got < bytes.size();) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    // A short read advances got by what came and a failed one leaves it, so the loop asks again
    // for the remainder.
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string id;
  // Two digits per byte keep a leading zero (10 gives "0a"), so 16 bytes make 32 characters.
  for (auto b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

nlohmann::json StacktraceJson(const errors::Stack& stack) {
  auto frames = nlohmann::json::array();
  auto captured = stack.Frames();
  for (auto it = captured.rbegin(); it != captured.rend(); ++it) {
    nlohmann::json frame = {{"function", it->function}, {"in_app", true}};
    if (it->file != "???") {
      frame["filename"] = it->file;
      frame["lineno"] = it->line;
    }
    frames.push_back(std::move(frame));
  }
  return {{"frames", frames}};
}

std::string BuildEnvelope(const Event& event, const Dsn& dsn) {
  auto dump = [](const nlohmann::json& j) {
    // Indent -1 keeps each JSON text on one line, as the envelope parts its headers at line ends.
    // The replace handler puts U+FFFD for invalid UTF-8, where the default would throw and lose
    // the report.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  auto now = std::chrono::system_clock::now();
  std::string envelope =
      dump({{"event_id", event.Id()},
            {"sent_at",
             fmt::format("{:%FT%TZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(now)))},
            {"dsn", fmt::format("{}://{}@{}{}/{}", dsn.scheme, dsn.public_key, dsn.host, dsn.path,
                                dsn.project_id)}});
  auto payload = dump(event.payload);
  envelope += "\n" + dump({{"type", "event"}, {"length", payload.size()}}) + "\n" + payload + "\n";
  for (const auto& a : event.attachments) {
    envelope += dump({{"type", "attachment"},
                      {"length", a.bytes.size()},
                      {"filename", a.filename},
                      {"content_type", a.content_type}});
    // Attachment bytes go in raw; the length announced above lets them hold line ends of their
    // own.
    envelope += "\n" + a.bytes + "\n";
  }
  return envelope;
}

errors::Status PostEnvelope(http::Client& client, const Dsn& dsn, const Event& event,
                            std::chrono::milliseconds timeout) {
  auto response = client.Do({.method = "POST",
                             .url = dsn.EnvelopeUrl(),
                             .headers = {{"Content-Type", "application/x-sentry-envelope"},
                                         {"X-Sentry-Auth", dsn.AuthHeader()}},
                             .body = BuildEnvelope(event, dsn),
                             .timeout = timeout});
  if (!response) return std::unexpected(response.error());
  // Redirects count as refusals too: 200 passes, 302 fails.
  if (response->status >= 300) {
    return errors::Fail(fmt::format("crash report refused with status {}", response->status));
  }
  return {};
}

AsyncTransport::AsyncTransport(Dsn dsn, std::shared_ptr<http::Client> client, size_t capacity,
                               std::chrono::milliseconds send_timeout)
    : dsn_(std::move(dsn)),
      client_(std::move(client)),
      capacity_(capacity),
      send_timeout_(send_timeout) {}

AsyncTransport::~AsyncTransport() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the worker cannot check its condition, miss the change and then
    // sleep through the notify.
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

errors::Status AsyncTransport::Send(Event event) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) return {};  // dropped: reporting must never hold anyone up
    queue_.push_back(std::move(event));
    // The sending thread starts with the first report: most runs never make one.
    if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
  }
  wake_.notify_one();
  return {};
}

bool AsyncTransport::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Run takes an event off the queue before posting it, so an empty queue alone does not mean
  // delivered; sending_ covers that gap. False means the timeout passed first.
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !sending_; });
}

void AsyncTransport::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    auto event = std::move(queue_.front());
    queue_.pop_front();
    // Set before the unlock, or Flush could see an empty queue while this event is still on its
    // way. The post runs unlocked so that the network does not hold up Send.
    sending_ = true;
    lock.unlock();
    (void)PostEnvelope(*client_, dsn_, event, send_timeout_);
    lock.lock();
    sending_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

SyncTransport::SyncTransport(Dsn dsn, std::shared_ptr<http::Client> client,
                             std::chrono::milliseconds send_timeout)
    : dsn_(std::move(dsn)), client_(std::move(client)), send_timeout_(send_timeout) {}

errors::Status SyncTransport::Send(Event event) {
  return PostEnvelope(*client_, dsn_, event, send_timeout_);
}

}  // namespace varnix::crash
