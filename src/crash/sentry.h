// A small client of the Sentry protocol: DSN, events, envelopes, and the two transports (a
// bounded background queue that never blocks the caller, and a synchronous one).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors/errors.h"

namespace varnix::http {
class Client;
}

namespace varnix::crash {

struct Dsn {
  std::string scheme, public_key, host, path, project_id;
  // <scheme>://<key>[:<secret>]@<host>[:<port>][/<path>]/<project>
  static errors::Result<Dsn> Parse(std::string_view text);
  std::string EnvelopeUrl() const;
  std::string AuthHeader() const;
};

struct Attachment {
  std::string filename;
  std::string content_type;
  std::string bytes;
};

// One event ready to be sent: the JSON payload and its attachments.
struct Event {
  nlohmann::json payload = nlohmann::json::object();
  std::vector<Attachment> attachments;
  std::string Id() const { return payload.value("event_id", ""); }
};

// The envelope body carrying one event and its attachments.
std::string BuildEnvelope(const Event& event, const Dsn& dsn);
// 32 lowercase hexadecimal characters.
std::string NewEventId();
// Sentry's frame list (oldest call first) for a stack.
nlohmann::json StacktraceJson(const errors::Stack& stack);

class Transport {
 public:
  virtual ~Transport() = default;
  // Hands the event over; an asynchronous transport never blocks here and always succeeds.
  virtual errors::Status Send(Event event) = 0;
  // Waits up to `timeout` for everything handed over to be delivered or given up.
  virtual bool Flush(std::chrono::milliseconds timeout) = 0;
};

// Posts envelopes from one background thread; beyond `capacity` waiting events, new ones are
// dropped rather than blocking or growing without bound.
class AsyncTransport final : public Transport {
 public:
  AsyncTransport(Dsn dsn, std::shared_ptr<http::Client> client, size_t capacity = 30,
                 std::chrono::milliseconds send_timeout = std::chrono::seconds(30));
  // Waits for a send in progress only; events still queued are dropped.
  ~AsyncTransport() override;
  errors::Status Send(Event event) override;
  bool Flush(std::chrono::milliseconds timeout) override;

 private:
  void Run();
  Dsn dsn_;
  std::shared_ptr<http::Client> client_;
  size_t capacity_;
  std::chrono::milliseconds send_timeout_;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<Event> queue_;
  bool sending_ = false;
  bool stopping_ = false;
  std::thread worker_;  // started by the first Send
};

// Sends each event before Send returns (30 s at most).
class SyncTransport final : public Transport {
 public:
  SyncTransport(Dsn dsn, std::shared_ptr<http::Client> client,
                std::chrono::milliseconds send_timeout = std::chrono::seconds(30));
  errors::Status Send(Event event) override;
  bool Flush(std::chrono::milliseconds) override { return true; }

 private:
  Dsn dsn_;
  std::shared_ptr<http::Client> client_;
  std::chrono::milliseconds send_timeout_;
};

// Posts one envelope; the result tells whether the server took it.
errors::Status PostEnvelope(http::Client& client, const Dsn& dsn, const Event& event,
                            std::chrono::milliseconds timeout);

}  // namespace varnix::crash
