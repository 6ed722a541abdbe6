// Read-only file trees compiled into the program: the page (registered as the named value
// "varnix.app.assets") and the language files.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace varnix::window {

inline constexpr const char* kAssetsName = "varnix.app.assets";

struct EmbeddedFile {
  std::string_view path;  // relative to the tree's root, e.g. "dist/index.html"
  std::string_view data;
  std::int64_t modified = 0;  // seconds since the epoch; 0 when unknown
};

using Assets = std::span<const EmbeddedFile>;

// The page ("dist/index.html", "dist/assets/...").
Assets EmbeddedAssets();
// The language files ("langs/en.json", ...).
Assets EmbeddedLangs();
// The application icon and the tray's template image ("icons/...").
Assets EmbeddedIcons();
// The page runtime's scripts ("runtime/...").
Assets EmbeddedRuntime();

// Gives back this process's memory pages of the page's files; they are read again from the
// program file when next touched. A file is copied into its answer when served, and the page
// loads each once, so the pages need not stay (the kernel also maps neighbouring pages of the
// file at each touch).
void ReleaseEmbeddedAssetPages();

}  // namespace varnix::window
