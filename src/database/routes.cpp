/*
 * Registers the HTTP routes that read, write and delete keys of the state store and the one that
 * sets the current user; the handlers share one `AppData`, which their captures keep alive.
 */
#include <nlohmann/json.hpp>

#include "api/backend.h"
#include "api/envelope.h"
#include "core/must_invoke.h"
#include "crash/safe.h"
#include "database/database.h"

namespace varnix::database {
namespace {

struct UserBody {
  std::string user;
};
// A missing `user` is filled from a default-constructed body, so it reads as empty instead of
// failing.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(UserBody, user)

}  // namespace

void BuildDatabaseRoute(Registry& registry) {
  auto data = MustInvoke<AppData>(registry);
  auto& router = MustInvoke<api::Backend>(registry)->router;

  auto state = router.MakeGroup("/api/state");
  // An absent key and a failed lookup both answer with empty data, since `Read` does not tell them
  // apart.
  state.GET("/:key", [data](api::Context& ctx) {
    return api::WithDataResponse(ctx, errors::Result<std::string>(data->Read(ctx.Param("key"))));
  });
  state.PUT("/:key", [data](api::Context& ctx) {
    auto body = api::ParseBody<api::ValueBody>(ctx);
    if (!body) return api::WithEmptyResponse(ctx, errors::Fail("bad request"));
    return api::WithEmptyResponse(ctx, data->Write(ctx.Param("key"), body->value));
  });
  state.DELETE("/:key", [data](api::Context& ctx) {
    return api::WithEmptyResponse(ctx, data->DeleteKey(ctx.Param("key")));
  });

  router.Add("POST", "/api/setUser", [data](api::Context& ctx) -> errors::Status {
    auto body = api::ParseBody<UserBody>(ctx);
    if (!body) return std::unexpected(body.error());
    crash::SetUserEmail(body->user);
    (void)data->Write(kCachedUserKey, body->user);  // the answer does not depend on it
    ctx.NoContent(204);
    return {};
  });
}

}  // namespace varnix::database
