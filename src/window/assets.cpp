#include "window/assets.h"

#include <utility>

#include "os/program_pages.h"

namespace varnix::window {

void ReleaseEmbeddedAssetPages() {
  // The page's files lie one after another in the program file's read-only data.
  static const auto [first, last] = [] {
    const char* begin = nullptr;
    const char* end = nullptr;
    for (const auto& file : EmbeddedAssets()) {
      if (begin == nullptr || file.data.data() < begin) begin = file.data.data();
      if (end == nullptr || file.data.data() + file.data.size() > end) {
        end = file.data.data() + file.data.size();
      }
    }
    return std::pair{begin, end};
  }();
  os::ReleaseProgramPages(first, last);
}

}  // namespace varnix::window
