#include "window/assets.h"

namespace varnix::window {

// The page is not embedded into this build yet.
Assets EmbeddedAssets() {
  return {};
}

}  // namespace varnix::window
