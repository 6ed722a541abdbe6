/*
 * Presents a flat list of embedded files as a tree. The files sit in one sorted map keyed by full
 * path, and folders exist only as prefixes of those keys, so lookups and listings search for the
 * first key at or after a prefix. A subtree shares the map and only lengthens the prefix. Entries
 * point at the embedded files themselves, which must therefore outlive the trees and their
 * entries.
 */
#include "window/asset_tree.h"

#include <algorithm>

namespace varnix::window {
namespace {

constexpr std::string_view kInvalid = "invalid argument";

std::string_view LastElement(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

errors::Error OpenError(std::string_view path, std::string_view reason) {
  return errors::Error::Wrap("open " + std::string(path), errors::Error(std::string(reason)));
}

}  // namespace

AssetTree::AssetTree(Assets files) {
  auto by_path = std::make_shared<Files>();
  // When two files have the same path, the first is kept.
  for (const auto& file : files) by_path->emplace(std::string(file.path), &file);
  files_ = std::move(by_path);
}

errors::Result<AssetEntry> AssetTree::Open(std::string_view path) const {
  // Checked before the prefix is added, so a ".." element cannot lead out of a subtree.
  if (!IsValidPath(path)) return std::unexpected(OpenError(path, kInvalid));
  if (path == ".") return AssetEntry{.name = ".", .folder = true};
  auto full = prefix_ + std::string(path);
  auto name = std::string(LastElement(path));
  if (auto found = files_->find(full); found != files_->end()) {
    return AssetEntry{.name = name, .file = found->second};
  }
  auto folder = full + "/";
  // The closing slash matters: for "dist" the search starts at "dist/", so a file "dist2/a.js"
  // does not make "dist" a folder.
  auto next = files_->lower_bound(folder);
  if (next != files_->end() && next->first.starts_with(folder)) {
    return AssetEntry{.name = name, .folder = true};
  }
  return std::unexpected(OpenError(path, kNotExist));
}

// With "dist/assets/a.js", "dist/assets/b.css" and "dist/index.html", listing "dist" gives the
// folder "assets" once and the file "index.html". A folder that does not exist gives an empty
// list.
std::vector<AssetEntry> AssetTree::ReadDir(std::string_view folder) const {
  auto prefix = prefix_ + (folder == "." ? std::string() : std::string(folder) + "/");
  std::vector<AssetEntry> entries;
  for (auto it = files_->lower_bound(prefix); it != files_->end() && it->first.starts_with(prefix);
       ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    auto slash = rest.find('/');
    auto name = std::string(rest.substr(0, slash));
    // Files of one folder are neighbours in the map, so comparing with the last entry is enough to
    // list that folder once.
    if (!entries.empty() && entries.back().name == name) continue;
    entries.push_back({.name = name,
                       .folder = slash != std::string_view::npos,
                       .file = slash == std::string_view::npos ? it->second : nullptr});
  }
  // Map order puts "a.b" before "a/b"; names alone decide the order of a listing.
  std::sort(entries.begin(), entries.end(),
            [](const AssetEntry& a, const AssetEntry& b) { return a.name < b.name; });
  return entries;
}

AssetTree AssetTree::Sub(std::string_view folder) const {
  if (folder == ".") return *this;
  // The folder is not looked up: a missing one gives a tree without files. It must come without a
  // trailing slash.
  return AssetTree(files_, prefix_ + std::string(folder) + "/");
}

bool IsValidPath(std::string_view path) {
  if (path == ".") return true;
  if (path.empty()) return false;
  while (true) {
    auto slash = path.find('/');
    auto element = path.substr(0, slash);
    // The empty-element test refuses leading, trailing and doubled slashes: "/a", "a/" and "a//b".
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    path = path.substr(slash + 1);
  }
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  size_t leading_dotdots = 0;  // ".." elements that cannot be dropped (unrooted paths)
  size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto element = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (element == "..") {
      // Only an ordinary element can be cancelled. In "a/../../b" the first ".." removes "a", the
      // second finds nothing and is kept, giving "../b"; the rooted "/../b" drops it and gives
      // "/b".
      if (kept.size() > leading_dotdots) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
        ++leading_dotdots;
      }
    } else if (!element.empty() && element != ".") {
      kept.push_back(element);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += kept[i];
  }
  // Nothing is left of an unrooted path such as "a/..", which becomes ".".
  return cleaned.empty() ? "." : cleaned;
}

bool IsNotExist(const errors::Error& err) {
  // Compares each error's whole text along the chain of causes, so the reason is found beneath the
  // "open <path>" wrapping.
  for (const errors::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Text() == kNotExist) return true;
  }
  return false;
}

}  // namespace varnix::window
