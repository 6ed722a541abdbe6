/*
 * Registers a GET handler that reads the kernel release on each request and has PlatformAnswer
 * turn it into JSON. If either step fails, the handler returns the error before it writes a
 * response.
 */
#include "platform/routes.h"

#include <nlohmann/json.hpp>

#include "api/backend.h"
#include "core/must_invoke.h"
#include "crash/system_info.h"
#include "platform/platform_info.h"

namespace varnix::platform {

void BuildPlatformRoute(Registry& registry) {
  auto group = MustInvoke<api::Backend>(registry)->router.MakeGroup("/api/platform");
  group.GET("/info", [](api::Context& ctx) -> errors::Status {
    auto release = crash::KernelRelease();
    if (!release) return std::unexpected(release.error());
    auto answer = PlatformAnswer(kHostPlatform, *release);
    if (!answer) return std::unexpected(errors::Trace(answer.error()));
    ctx.JSON(200, *answer);
    return {};
  });
}

}  // namespace varnix::platform
