/*
 * Serves SRV and TXT lookups as JSON under "/api/dns". Each handler fetches the process-wide
 * resolver when a request comes in, so one installed after the routes were built is used from the
 * next request on.
 */
#include "dns/routes.h"

#include <nlohmann/json.hpp>

#include "api/backend.h"
#include "core/must_invoke.h"
#include "dns/resolver.h"

namespace varnix::dns {

// nlohmann::json finds this by argument-dependent lookup, so it must stay in SRV's own namespace,
// outside the unnamed one.
void to_json(nlohmann::json& json, const SRV& record) {
  json = {{"Target", record.Target},
          {"Port", record.Port},
          {"Priority", record.Priority},
          {"Weight", record.Weight}};
}

namespace {

// 200 {"data": records}, or 500 {"error": the lookup's error}.
template <class T>
errors::Status Answer(api::Context& ctx, const errors::Result<T>& records) {
  if (records) {
    ctx.JSON(200, {{"data", *records}});
  } else {
    ctx.JSON(500, {{"error", records.error().Text()}});
  }
  // A failed lookup is success here too, as the 500 response has already been written.
  return {};
}

}  // namespace

void BuildDNSRoute(Registry& registry) {
  auto group = MustInvoke<api::Backend>(registry)->router.MakeGroup("/api/dns");
  group.GET("/srv", [](api::Context& ctx) {
    return Answer(
        ctx, DefaultResolver()->LookupSRV(ctx.QueryParam("service"), ctx.QueryParam("protocol"),
                                          ctx.QueryParam("name")));
  });
  group.GET("/txt", [](api::Context& ctx) {
    return Answer(ctx, DefaultResolver()->LookupTXT(ctx.QueryParam("target")));
  });
}

}  // namespace varnix::dns
