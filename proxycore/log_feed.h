// The core's latest log lines, kept for the controller's log stream: a sink of the core's logger
// that remembers the last lines, each with its number in order.
#pragma once

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace refcore {

class LogFeed final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  struct Line {
    std::uint64_t number;
    spdlog::level::level_enum level;
    std::string text;
  };

  // The number of the latest line (0: none yet).
  std::uint64_t Latest() const;
  // The kept lines after line `number`, oldest first. A reader slower than the lines lose the
  // oldest ones: the feed keeps a bounded number.
  std::vector<Line> After(std::uint64_t number) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override;
  void flush_() override {}

 private:
  static constexpr std::size_t kKeptLines = 512;

  mutable std::mutex mutex_;
  std::deque<Line> lines_;
  std::uint64_t latest_ = 0;
};

}  // namespace refcore
