#include "os/program_pages.h"

namespace varnix::os {

// The program's read-only pages are shared, clean file pages that the system reclaims by itself;
// there is nothing to give back.
bool ReleaseProgramPages(const void*, const void*) {
  return false;
}

}  // namespace varnix::os
