// Where the program and its data live.
#pragma once

#include <filesystem>
#include <string>

#include "core/platform.h"
#include "errors/errors.h"

namespace varnix::os {

// The absolute path of the running executable, read once at start; the program stops when the
// system cannot report it.
const std::string& GetExePath();

// The data directory (created with missing parents, mode 0775):
//   macOS: $HOME/Library/Application Support/<product>
//   Linux: $XDG_DATA_HOME (when absolute) or $HOME/.local/share, then <product>
errors::Result<std::string> GetDataPath();
// The data directory's path without creating it; the daemon's log is read from there.
std::string DaemonLogDir();

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config (relative when HOME is not set).
std::filesystem::path UserConfigDir();

// Executables kept beside the application ("orvald", "clash", ...).
std::string GetSidecarPath(std::string_view name);
// Data files kept beside the application.
std::string GetAssetsFilePath(std::string_view name);
// The folders that GetSidecarPath and GetAssetsFilePath use for an executable at `exe`.
std::filesystem::path SidecarDirFor(const std::filesystem::path& exe,
                                    Platform platform = kHostPlatform);
std::filesystem::path AssetsDirFor(const std::filesystem::path& exe,
                                   Platform platform = kHostPlatform);
// The data directory for a home folder (and, on Linux, XDG_DATA_HOME).
std::filesystem::path DataDirFor(const std::filesystem::path& home,
                                 const std::filesystem::path& xdg_data_home,
                                 Platform platform = kHostPlatform);

// Replaces `dst` (a new file identity, mode 0777 before the umask) with the bytes of `src`.
errors::Status CopyFile(const std::string& src, const std::string& dst);

}  // namespace varnix::os
