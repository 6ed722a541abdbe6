/*
 * Installs a signed package from a path the caller names. The bytes are read into memory, verified
 * there, written to a fresh private folder and handed to the package tool by that new path, so the
 * original file is never opened a second time. The order matters: nothing reaches the disk or the
 * tool before the signature holds.
 */
#include "daemon/update_install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "os/fd.h"
#include "run/run.h"
#include "upgrade/package_signature.h"

namespace varnix::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;

// The whole regular file, read through one descriptor.
errors::Result<std::string> ReadPackage(const std::string& path) {
  // O_NOFOLLOW refuses a symlink as the last path component, and O_NONBLOCK keeps a FIFO from
  // hanging the open before the type check below rejects it.
  os::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.fd < 0) return std::unexpected(errors::FromErrno("open", path, errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return errors::Fail(path + " is not a regular file");
  }
  // Checked before the reserve, so a huge file cannot cause a huge allocation.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxPackageBytes) {
    return errors::Fail(path + " is larger than an update package may be");
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(info.st_size));
  // The file may grow after its size was taken, so the read enforces the limit again.
  if (int error = os::ReadAll(file.fd, kMaxPackageBytes, bytes); error == EFBIG) {
    return errors::Fail(path + " is larger than an update package may be");
  } else if (error != 0) {
    return std::unexpected(errors::FromErrno("read", path, error));
  }
  return bytes;
}

// A new folder of the superuser's, readable by nobody else, holding `bytes` as "update.deb".
errors::Result<fs::path> PlacePackage(const std::string& bytes, const fs::path& root) {
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errors::FromErrno("mkdir", root.string(), errno));
  }
  auto pattern = (root / "update.XXXXXX").string();
  // mkdtemp creates the folder with mode 0700 and replaces the X's in place, so the pattern now
  // holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(errors::FromErrno("mkdtemp", pattern, errno));
  }
  auto package = fs::path(pattern) / "update.deb";
  os::Fd file(::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.fd < 0) return std::unexpected(errors::FromErrno("open", package.string(), errno));
  if (int error = os::WriteAll(file.fd, bytes); error != 0) {
    return std::unexpected(errors::FromErrno("write", package.string(), error));
  }
  return package;
}

// Installs with the package tool, which answers every question itself: apt-get, which brings what
// the package needs too, or dpkg on a system without it.
run::Output RunPackageTool(const fs::path& package, std::chrono::milliseconds deadline) {
  std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                               "DEBIAN_FRONTEND=noninteractive"};
  // Entry 0 must stay PATH: the daemon's own value, when set, replaces the default there.
  if (const char* path = std::getenv("PATH")) env[0] = std::string("PATH=") + path;
  // The package is passed as a path, which apt-get takes as a local file instead of a name to look
  // up in its sources.
  run::Command tool{.path = "apt-get",
                    .args = {"install", "-y", "--no-install-recommends", package.string()},
                    .env = env,
                    .timeout = deadline};
  auto installed = run::ExecOutput(tool);
  // Only an apt-get that could not be started leads to dpkg. One that ran and failed, say with
  // exit code 100, is returned as it is. The test relies on the "fork/exec" prefix of the run
  // error's text.
  bool not_started = !installed.status && installed.exit_code == -1 &&
                     installed.status.error().Text().starts_with("fork/exec");
  if (!not_started) return installed;
  tool.path = "dpkg";
  tool.args = {"-i", package.string()};
  return run::ExecOutput(tool);
}

}  // namespace

errors::Status InstallUpdate(const std::string& package, const std::string& signature,
                             const UpdateInstallOptions& options) {
  auto bytes = ReadPackage(package);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto signed_ok = upgrade::VerifySignature(*bytes, signature, options.public_key);
      !signed_ok) {
    return errors::Fail("the package is not signed by the publisher: " + signed_ok.error().Text());
  }
  auto placed = PlacePackage(*bytes, options.work_root);
  if (!placed) return std::unexpected(placed.error());
  auto installed = RunPackageTool(*placed, options.deadline);
  std::error_code ignored;
  // The whole temporary folder goes before the result is looked at, so a failed installation does
  // not leave the package behind; a cleanup error does not change the outcome.
  fs::remove_all(placed->parent_path(), ignored);
  if (!installed.status) {
    return errors::Fail(fmt::format("the package tool failed ({}): {}",
                                    installed.status.error().Text(), installed.text));
  }
  spdlog::info("update installed from {}", package);
  return {};
}

}  // namespace varnix::daemon
