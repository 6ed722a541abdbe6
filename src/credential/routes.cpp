/*
 * Picks the platform's credential store and serves it over HTTP, each route handing its ":account"
 * and, for PUT, the body's value to the store and wrapping the result for the page.
 */
#include <nlohmann/json.hpp>

#include "api/backend.h"
#include "api/envelope.h"
#include "core/must_invoke.h"
#include "credential/credential.h"

namespace varnix::credential {

std::shared_ptr<CredentialStore> NewCredentialStore(Platform platform) {
  return platform == Platform::kDarwin ? NewDarwinCredentialStore() : NewLinuxCredentialStore();
}

errors::Result<std::shared_ptr<CredentialStore>> BuildCredentialStore(Registry&) {
  return NewCredentialStore(kHostPlatform);
}

void BuildCredentialRoute(Registry& registry) {
  auto store = MustInvoke<CredentialStore>(registry);
  auto group = MustInvoke<api::Backend>(registry)->router.MakeGroup("/api/credential");
  // The handlers hold the shared_ptr by value, which keeps the store alive after this function
  // returns.
  group.GET("/:account", [store](api::Context& ctx) {
    return api::WithDataResponse(ctx, store->Get(ctx.Param("account")));
  });
  group.PUT("/:account", [store](api::Context& ctx) {
    auto body = api::ParseBody<api::ValueBody>(ctx);
    // A body that cannot be parsed ends here, before the store is touched.
    if (!body) return api::WithEmptyResponse(ctx, errors::Fail("bad request"));
    return api::WithEmptyResponse(ctx, store->Set(ctx.Param("account"), body->value));
  });
  group.DELETE("/:account", [store](api::Context& ctx) {
    return api::WithEmptyResponse(ctx, store->Delete(ctx.Param("account")));
  });
}

}  // namespace varnix::credential
