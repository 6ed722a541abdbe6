// The messages the default logger writes while a capture lives, for tests of what is logged.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

namespace varnix::testing {

class LogCapture {
 public:
  // The ring holds the latest 100 messages; beyond that the oldest are dropped.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100)) {
    spdlog::default_logger()->sinks().push_back(sink_);
  }
  // This removes whichever sink is last, so captures must end in the reverse order of their
  // creation, with no other sink added in between and left there.
  ~LogCapture() { spdlog::default_logger()->sinks().pop_back(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    // The payload is the bare message, without the time and level a formatter would add.
    for (const auto& line : sink_->last_raw()) {
      messages.emplace_back(line.payload.begin(), line.payload.end());
    }
    return messages;
  }
  std::string All() const {
    std::string all;
    for (const auto& message : Messages()) all += message + "\n";
    return all;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace varnix::testing
