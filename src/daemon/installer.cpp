/*
 * Puts the daemon's executable and its job's files in place and takes them away again. Install
 * begins with Uninstall, then copies the program, then writes or copies each file the job lists,
 * and loads the job last, when everything it refers to exists. Both directions take their paths
 * from the one job object built for the platform and root, so removal looks where installation
 * wrote.
 */
#include "daemon/installer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "daemonapi/clash_data.h"
#include "os/paths.h"

namespace varnix::daemon {
namespace fs = std::filesystem;
namespace {

// Installed files get exactly these modes, whatever the installer's file-creation mask.
constexpr mode_t kProgramMode = 0755;

errors::Status WriteFileWithMode(const std::string& path, const std::string& text, mode_t mode) {
  ::unlink(path.c_str());  // a file left by someone else keeps neither its owner nor its mode
  // After the unlink, O_EXCL makes the open succeed only on a file it creates itself, so a file or
  // symbolic link that reappears at the path is an error and is not written through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", path, errno));
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 ::fchmod(fd, mode) == 0;
  // Kept before close, which may change errno.
  int saved = errno;
  ::close(fd);
  if (!written) return std::unexpected(errors::FromErrno("write", path, saved));
  return {};
}

errors::Status CopyWithMode(const std::string& from, const std::string& to, mode_t mode) {
  if (auto copied = os::CopyFile(from, to); !copied) return copied;
  if (::chmod(to.c_str(), mode) != 0) return std::unexpected(errors::FromErrno("chmod", to, errno));
  return {};
}

errors::Status MakeDirectory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return errors::Fail(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  ::chmod(dir.c_str(), kProgramMode);
  return {};
}

}  // namespace

// The job takes the moved string, so root_ must be copied from it first.
Installer::Installer(Platform platform, std::string root)
    : platform_(platform), root_(root), job_(NewServiceJob(platform, std::move(root))) {}

errors::Status Installer::Install(const std::string& executable) {
  Uninstall();
  ::umask(022);
  auto target = fs::path(InstalledExecutable());
  auto bundle = fs::path(executable).parent_path();
  if (auto made = MakeDirectory(target.parent_path()); !made) return made;
  if (auto copied = CopyWithMode(executable, target.string(), kProgramMode); !copied) return copied;
  for (const auto& file : job_->Files()) {
    if (auto made = MakeDirectory(fs::path(file.path).parent_path()); !made) return made;
    // An empty source_name means the job supplies the text itself; otherwise the file is copied
    // from the folder that holds the given executable.
    auto placed = file.source_name.empty()
                      ? WriteFileWithMode(file.path, file.text, file.mode)
                      : CopyWithMode((bundle / file.source_name).string(), file.path, file.mode);
    if (!placed) return placed;
  }
  return job_->Load();
}

void Installer::Uninstall() {
  job_->Unload();
  ::unlink(InstalledExecutable().c_str());
  for (const auto& file : job_->Files()) ::unlink(file.path.c_str());
  ::unlink((root_ + daemonapi::SocketPath(platform_).substr(1)).c_str());
  // rmdir leaves a folder that still holds anything (or is a mount point) alone.
  for (const auto& folder : job_->OwnFolders()) ::rmdir(folder.c_str());
}

}  // namespace varnix::daemon
