#include "core/must_invoke.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

#include "crash/safe.h"

namespace varnix {

void FailToBuild(const errors::Error& err) {
  crash::CaptureError(err);
  spdlog::critical("cannot build a service: {:+v}", err);
  crash::Flush(std::chrono::seconds(3));
  std::exit(1);
}

}  // namespace varnix
