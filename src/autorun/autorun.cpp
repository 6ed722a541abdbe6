/*
 * Picks the login-item implementation for a platform and offers helpers that write and remove a
 * file. NewServiceFor hands over the folder and the executable path as they are at that moment.
 * WriteIfDifferent opens the file once and does all its work on that descriptor: ReadAll fetches
 * the content, and Replace runs only when it differs from the wanted text.
 */
#include "autorun/autorun.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "os/paths.h"

namespace varnix::autorun {
namespace fs = std::filesystem;
namespace {

class NoService final : public LoginItemService {
 public:
  bool Supported() override { return false; }
  bool SetEnabled(bool) override { return false; }
};

fs::path Home() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

errors::Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string content;
  std::array<char, 4096> buffer{};
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal can interrupt the read before any data arrives; that is no failure, so the call is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errors::Trace(errors::FromErrno("read", path, errno)));
    if (n == 0) return content;
    content.append(buffer.data(), static_cast<size_t>(n));
  }
}

errors::Status Replace(int fd, const std::string& path, std::string_view text) {
  if (::ftruncate(fd, 0) != 0) {
    return std::unexpected(errors::Trace(errors::FromErrno("truncate", path, errno)));
  }
  for (size_t done = 0; done < text.size();) {
    // ReadAll has left the file offset at the old end, and truncating does not move it: after 10
    // old bytes, a plain write would put the new text behind 10 zero bytes. pwrite names its own
    // offset, and `done` carries the loop over short writes.
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errors::Trace(errors::FromErrno("write", path, errno)));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

errors::Status WriteIfDifferent(const fs::path& file, std::string_view text) {
  std::error_code ignored;
  fs::create_directories(file.parent_path(), ignored);
  auto path = file.string();
  // A missing file is created empty, reads as an empty string and so differs from any text that is
  // not empty.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errors::Trace(errors::FromErrno("open", path, errno)));
  auto content = ReadAll(fd, path);
  errors::Status result;
  if (!content) {
    result = std::unexpected(content.error());
  } else if (*content != text) {
    result = Replace(fd, path, text);
  }
  ::close(fd);
  return result;
}

errors::Status RemoveFile(const fs::path& file) {
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(errors::Trace(errors::FromErrno("remove", file.string(), errno)));
}

std::shared_ptr<LoginItemService> NoLoginItemService() {
  return std::make_shared<NoService>();
}

std::shared_ptr<Service> NewServiceFor(Platform platform) {
  if (platform == Platform::kDarwin) {
    return NewDarwinAutorun(Home() / "Library" / "LaunchAgents", os::GetExePath(),
                            NoLoginItemService());
  }
  // Any platform other than kDarwin gets the autostart entry.
  return NewLinuxAutorun(os::UserConfigDir() / "autostart", os::GetExePath());
}

errors::Result<std::shared_ptr<Service>> NewAutorunService(Registry&) {
  return NewServiceFor(kHostPlatform);
}

}  // namespace varnix::autorun
