// A read-only file tree over embedded files, with the path rules of a Go-style file system: paths
// are slash-separated, relative, without "." or ".." elements ("." alone is the root). Folders are
// the prefixes of file paths.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "window/assets.h"

namespace varnix::window {

// "file does not exist": the not-found cause of Open errors.
inline constexpr std::string_view kNotExist = "file does not exist";

struct AssetEntry {
  std::string name;  // the last path element ("." for the root)
  bool folder = false;
  const EmbeddedFile* file = nullptr;  // set for files
};

class AssetTree {
 public:
  explicit AssetTree(Assets files);

  // The entry at `path`: "open <path>: invalid argument" for a path outside the rules above,
  // "open <path>: file does not exist" when nothing is there.
  errors::Result<AssetEntry> Open(std::string_view path) const;
  // The names in a folder, in lexical order.
  std::vector<AssetEntry> ReadDir(std::string_view folder) const;
  // The tree rooted at a folder of this one ("." is this tree).
  AssetTree Sub(std::string_view folder) const;

 private:
  using Files = std::map<std::string, const EmbeddedFile*, std::less<>>;
  AssetTree(std::shared_ptr<const Files> files, std::string prefix)
      : files_(std::move(files)), prefix_(std::move(prefix)) {}
  std::shared_ptr<const Files> files_;  // by full path
  std::string prefix_;                  // "" or "folder/"
};

// A well-formed path of the tree (Go's fs.ValidPath).
bool IsValidPath(std::string_view path);
// The shortest path equivalent to `path` by purely lexical processing (Go's path.Clean).
std::string CleanPath(std::string_view path);
// Whether an error is (or wraps) the tree's not-found error.
bool IsNotExist(const errors::Error& err);

}  // namespace varnix::window
