// Subordinate user ids: ranges of uids that a user owns (/etc/subuid) and runs user namespaces as.
// The daemon counts a connection from such a uid against the range's owner, so that no user holds
// more than one share of its connections by spreading them over uids of their own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace varnix::daemon {

inline constexpr const char* kSubordinateIdsFile = "/etc/subuid";

struct SubordinateRange {
  uid_t owner;
  uid_t first;
  uid_t count;
};

// The ranges of the file's text, "owner:first:count" per line, the owner a user name or a uid.
// Lines that do not read as a range, or whose owner is unknown, are left out.
std::vector<SubordinateRange> ParseSubordinateIds(
    std::string_view text, const std::function<std::optional<uid_t>(const std::string&)>& uid_of);

// The owner of the range holding `uid`; `uid` itself when no range holds it.
uid_t OwnerOf(uid_t uid, const std::vector<SubordinateRange>& ranges);

// The ranges of a file, read again when the file changed; no file, no ranges.
class SubordinateIds {
 public:
  explicit SubordinateIds(std::filesystem::path file = kSubordinateIdsFile);
  uid_t OwnerOf(uid_t uid);

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
  std::optional<std::filesystem::file_time_type> read_at_;
  std::vector<SubordinateRange> ranges_;
};

}  // namespace varnix::daemon
