#include "core/must_invoke.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

#include "core/safe.h"

namespace varnix {

void FailToBuild(const errors::Error& err) {
  safe::CaptureError(err);
  spdlog::critical("cannot build a service: {:+v}", err);
  safe::Flush(std::chrono::seconds(3));
  std::exit(1);
}

}  // namespace varnix
