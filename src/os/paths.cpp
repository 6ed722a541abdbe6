/*
 * Works out where the program's executables, assets, data and configuration live, and copies
 * files. The functions ending in "For" compute folders from the paths and platform they are given,
 * and the others feed them the environment or the running executable's path. Only GetDataPath
 * creates directories. The data folder's last part comes from the current settings, so a changed
 * product name moves it.
 */
#include "os/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "os/fd.h"
#include "settings/settings.h"

namespace varnix::os {
namespace fs = std::filesystem;
namespace {

// The Linux bundle keeps sidecars in <prefix>/lib/<dir> and data in <prefix>/share/<dir>.
constexpr const char* kLinuxBundleDir = "nuvrel-network";

std::string ReadExePath() {
  std::error_code ec;
  // The kernel's link names the real executable whatever argv[0] or the working directory say. The
  // bundle's folders derive from this path, so the program cannot go on without it.
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::cerr << "cannot find the path of the running executable: " << ec.message() << "\n";
    std::abort();
  }
  return path.string();
}

std::string EnvOr(const char* name, const std::string& fallback) {
  // The fallback replaces only an unset variable; one set to an empty value is returned as it is.
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

fs::path DataDir() {
  return DataDirFor(EnvOr("HOME", ""), EnvOr("XDG_DATA_HOME", ""));
}

errors::Status MakeDirs(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // Creates each prefix in turn, from the root down: "/home", then "/home/u", and so on. EEXIST
    // is the normal case for the upper ones, and also covers another process creating the folder
    // first.
    if (::mkdir(partial.c_str(), 0775) != 0 && errno != EEXIST) {
      return std::unexpected(errors::FromErrno("mkdir", partial.string(), errno));
    }
  }
  return {};
}

}  // namespace

const std::string& GetExePath() {
  // Initialised on the first call, once even when threads race, so later calls return the same
  // string.
  static const std::string path = ReadExePath();
  return path;
}

errors::Result<std::string> GetDataPath() {
  auto dir = DataDir();
  if (auto made = MakeDirs(dir); !made) return std::unexpected(made.error());
  return dir.string();
}

std::string DaemonLogDir() {
  return DataDir().string();
}

fs::path UserConfigDir() {
  fs::path xdg = EnvOr("XDG_CONFIG_HOME", "");
  return xdg.is_absolute() ? xdg : fs::path(EnvOr("HOME", "")) / ".config";
}

fs::path DataDirFor(const fs::path& home, const fs::path& xdg_data_home, Platform platform) {
  const auto& product = settings::Current().product_name;
  if (platform == Platform::kDarwin) return home / "Library" / "Application Support" / product;
  // A relative XDG_DATA_HOME is ignored, as it would make the folder depend on the working
  // directory.
  return (xdg_data_home.is_absolute() ? xdg_data_home : home / ".local" / "share") / product;
}

fs::path SidecarDirFor(const fs::path& exe, Platform platform) {
  if (platform == Platform::kDarwin) return (exe / "../.." / "Resources").lexically_normal();
  // The first ".." removes the file name and the second its folder: /opt/x/bin/app gives
  // /opt/x/lib/nuvrel-network. This must be done on the text, because the system cannot walk ".."
  // through a regular file.
  return (exe / "../.." / "lib" / kLinuxBundleDir).lexically_normal();
}

fs::path AssetsDirFor(const fs::path& exe, Platform platform) {
  if (platform == Platform::kDarwin) return SidecarDirFor(exe, platform);
  return (exe / "../.." / "share" / kLinuxBundleDir).lexically_normal();
}

std::string GetSidecarPath(std::string_view name) {
  return (SidecarDirFor(GetExePath()) / name).string();
}

std::string GetAssetsFilePath(std::string_view name) {
  return (AssetsDirFor(GetExePath()) / name).string();
}

errors::Status CopyFile(const std::string& src, const std::string& dst) {
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link at `dst`, even a dangling one, is removed
  // instead of its target being overwritten. `src` and `dst` must name different files, since
  // `dst` goes before `src` is opened.
  if (::lstat(dst.c_str(), &st) == 0) {
    if (::unlink(dst.c_str()) != 0) return std::unexpected(errors::FromErrno("remove", dst, errno));
  } else if (errno != ENOENT) {
    return std::unexpected(errors::FromErrno("lstat", dst, errno));
  }
  int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
  if (out < 0) return std::unexpected(errors::FromErrno("open", dst, errno));
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    // The error is captured before close, which may change errno.
    auto err = errors::FromErrno("open", src, errno);
    ::close(out);
    return std::unexpected(err);
  }
  errors::Status result;
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = std::unexpected(errors::FromErrno("read", src, errno));
      break;
    }
    if (n == 0) break;
    // WriteAll finishes short writes and returns the error number itself, so errno is not
    // consulted. After a failure `dst` may hold only part of the data.
    if (int error = WriteAll(out, std::string_view(buffer.data(), static_cast<size_t>(n)));
        error != 0) {
      result = std::unexpected(errors::FromErrno("write", dst, error));
      break;
    }
  }
  ::close(in);
  ::close(out);
  return result;
}

}  // namespace varnix::os
