// The embedded file tree of the page, registered as the named value "varnix.app.assets".
#pragma once

#include <span>
#include <string_view>

namespace varnix::window {

inline constexpr const char* kAssetsName = "varnix.app.assets";

struct EmbeddedFile {
  std::string_view path;  // relative to the tree's root, e.g. "dist/index.html"
  std::string_view data;
};

using Assets = std::span<const EmbeddedFile>;

// The tree compiled into this program.
Assets EmbeddedAssets();

}  // namespace varnix::window
