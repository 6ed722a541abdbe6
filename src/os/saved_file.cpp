/*
 * Keeps a program's own files whole on disk. ReplaceFile fills and syncs a temporary file, then
 * renames it over the target; SavedSettings stores its JSON that way and loads it back through
 * ReadIfPresent. Failures come back as error values, except in Remove, which only logs them.
 */
#include "os/saved_file.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/fd.h"

namespace varnix::os {
namespace {

// Writes the whole text and syncs it to disk.
errors::Status WriteAndSync(int fd, std::string_view text, const std::string& shown) {
  if (int error = os::WriteAll(fd, text); error != 0) {
    return std::unexpected(errors::FromErrno("write", shown, error));
  }
  if (::fsync(fd) != 0) return std::unexpected(errors::FromErrno("fsync", shown, errno));
  return {};
}

// Opens without O_CREAT, so the file must exist and keeps its mode. O_TRUNC empties it first, so a
// failed write leaves it short.
errors::Status RewriteInPlace(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", path.string(), errno));
  auto written = WriteAndSync(fd, text, path.string());
  ::close(fd);
  return written;
}

}  // namespace

errors::Status ReplaceFile(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  auto temp = path.string() + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(errors::FromErrno("create", temp, errno));
  // mkstemp creates the file for its owner only; the asked mode is set before the file gets its
  // text and its final name.
  auto written = ::fchmod(fd, mode) == 0 ? WriteAndSync(fd, text, temp)
                                         : std::unexpected(errors::FromErrno("chmod", temp, errno));
  ::close(fd);
  // Reached only after a successful fsync, so the name does not switch to text that is not yet on
  // disk.
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
    int failure = errno;
    written = failure == EBUSY
                  ? RewriteInPlace(path, text)
                  : std::unexpected(errors::FromErrno("rename", path.string(), failure));
  }
  ::unlink(temp.c_str());  // left only when the rename did not happen
  return written;
}

errors::Status SavedSettings::Save(const nlohmann::json& saved) {
  auto folder = file_.parent_path();
  // Makes the last folder level only; an existing folder is accepted and keeps its mode.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errors::FromErrno("mkdir", folder.string(), errno));
  }
  return ReplaceFile(file_, saved.dump(2) + "\n", 0600);
}

errors::Result<std::optional<std::string>> ReadIfPresent(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0) return std::unexpected(errors::FromErrno("open", path.string(), errno));
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  // A read broken off by a signal (EINTR) is tried again; 0 is the end of the file.
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  }
  // Taken before close can change errno.
  int failure = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(errors::FromErrno("read", path.string(), failure));
  return text;
}

errors::Result<std::optional<nlohmann::json>> SavedSettings::Load() const {
  auto text = ReadIfPresent(file_);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  // With exceptions off, bad text gives a discarded value; an empty file counts as bad too.
  auto parsed = nlohmann::json::parse(**text, nullptr, false);
  if (parsed.is_discarded()) return errors::Fail(file_.string() + ": not JSON");
  return parsed;
}

void SavedSettings::Remove() {
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
    spdlog::error("{}", errors::FromErrno("remove", file_.string(), errno));
  }
}

}  // namespace varnix::os
