/*
 * Maps a uid to the user who owns it through a subordinate range. The class reloads its ranges
 * under a lock when the file's modification time changes, then leaves the lookup to the free
 * function.
 */
#include "daemon/subordinate_ids.h"

#include <pwd.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include "text/text.h"

namespace varnix::daemon {
namespace {

std::optional<uid_t> UidOfUser(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // An unknown name returns 0 with a null result, so both are checked.
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return found->pw_uid;
}

}  // namespace

std::vector<SubordinateRange> ParseSubordinateIds(
    std::string_view text, const std::function<std::optional<uid_t>(const std::string&)>& uid_of) {
  std::vector<SubordinateRange> ranges;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
    if (fields.size() != 3) continue;
    // A numeric owner is taken as a uid; other text is looked up as a user name.
    auto owner = text::ParseInteger<uid_t>(fields[0]);
    if (!owner) owner = uid_of(fields[0]);
    auto first = text::ParseInteger<uid_t>(fields[1]);
    auto count = text::ParseInteger<uid_t>(fields[2]);
    // The last uid, first + count - 1, must fit in 32 bits: with a count of 65536, first may be at
    // most 4294901760.
    if (!owner || !first || !count || *count == 0 || *first > UINT32_MAX - (*count - 1)) continue;
    ranges.push_back({*owner, *first, *count});
  }
  return ranges;
}

uid_t OwnerOf(uid_t uid, const std::vector<SubordinateRange>& ranges) {
  for (const auto& range : ranges) {
    // For 100000:65536 this matches 100000 to 165535; subtracting avoids computing an end that
    // could overflow.
    if (uid >= range.first && uid - range.first < range.count) return range.owner;
  }
  return uid;
}

SubordinateIds::SubordinateIds(std::filesystem::path file) : file_(std::move(file)) {}

uid_t SubordinateIds::OwnerOf(uid_t uid) {
  std::lock_guard lock(mutex_);
  std::error_code err;
  auto changed = std::filesystem::last_write_time(file_, err);
  // Forgetting the time as well makes a file that comes back be read again.
  if (err) {
    ranges_.clear();
    read_at_.reset();
  } else if (changed != read_at_) {
    std::ifstream in(file_);
    std::stringstream text;
    text << in.rdbuf();
    ranges_ = ParseSubordinateIds(text.str(), UidOfUser);
    read_at_ = changed;
  }
  return daemon::OwnerOf(uid, ranges_);
}

}  // namespace varnix::daemon
