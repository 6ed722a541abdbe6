// Files a program keeps for itself: replaced whole (a reader sees the old or the new text, never
// a part), and settings saved as JSON for their owner alone.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace varnix::os {

// Replaces `path` with `text` (mode `mode`) through a temporary file in the same folder and a
// rename, so a reader sees the old or the new text, never a part. A path that is a mount point
// of its own (a bound file) cannot be renamed over: it is rewritten in place.
errors::Status ReplaceFile(const std::filesystem::path& path, std::string_view text, mode_t mode);

// The whole text of a file; none when there is no file.
errors::Result<std::optional<std::string>> ReadIfPresent(const std::filesystem::path& path);

// A file of saved settings, readable and writable by its owner only. Its folder is made,
// owner-only, when missing.
class SavedSettings {
 public:
  explicit SavedSettings(std::filesystem::path file) : file_(std::move(file)) {}
  errors::Status Save(const nlohmann::json& saved);
  // None when there is no file; an error when it cannot be read or is no JSON.
  errors::Result<std::optional<nlohmann::json>> Load() const;
  void Remove();
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace varnix::os
