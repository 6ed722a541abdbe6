/*
 * Numbers log lines from 1 and keeps the latest in a bounded queue, so After(0) returns all kept
 * lines. Readers and sink_it_ share the class's own mutex, since the base sink's is a null one.
 */
#include "log_feed.h"

namespace refcore {

std::uint64_t LogFeed::Latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

std::vector<LogFeed::Line> LogFeed::After(std::uint64_t number) const {
  std::lock_guard lock(mutex_);
  std::vector<Line> lines;
  for (const auto& line : lines_) {
    if (line.number > number) lines.push_back(line);
  }
  return lines;
}

void LogFeed::sink_it_(const spdlog::details::log_msg& message) {
  std::lock_guard lock(mutex_);
  lines_.push_back(
      {++latest_, message.level, std::string(message.payload.begin(), message.payload.end())});
  if (lines_.size() > kKeptLines) lines_.pop_front();
}

}  // namespace refcore
