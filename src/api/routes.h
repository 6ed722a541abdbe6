// The local API's own route, GET "/api/version": {"status": "OK"} once the backend answers.
#pragma once

#include "api/router.h"

namespace varnix::api {

void AddVersionRoute(Router& router);

}  // namespace varnix::api
