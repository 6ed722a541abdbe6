// The answer envelope of the local API and the request-body parser.
#pragma once

#include <nlohmann/json.hpp>

#include "api/router.h"
#include "errors/errors.h"

namespace varnix::api {

// No error: 204 without a body. An error: 400 {"error": its text}.
errors::Status WithEmptyResponse(Context& ctx, const errors::Status& status);

// The bare failure answer some routes give instead of the envelope: `status` {"error": its text}.
errors::Status WithErrorResponse(Context& ctx, int status, const errors::Error& err);

// An error: 400 {"error": its text}. A value: 200 {"data": value}.
template <class T>
errors::Status WithDataResponse(Context& ctx, const errors::Result<T>& result) {
  if (!result) return WithEmptyResponse(ctx, std::unexpected(result.error()));
  ctx.JSON(200, {{"data", *result}});
  return {};
}

// The body {"value": text} of the routes that store one text ("" when absent).
struct ValueBody {
  std::string value;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ValueBody, value)

// The body as one JSON value, whatever the declared content type; anything after the first value
// is not read. Malformed JSON is an HTTP 400 error naming the offset; an empty body is "EOF".
errors::Result<nlohmann::json> DecodeBody(const Context& ctx);

// A new T filled from the request body, which must be a JSON object, by its member names (unknown
// members are ignored). A failure carries a call stack, so a handler that returns it to the
// router answers 500.
template <class T>
errors::Result<T> ParseBody(const Context& ctx) {
  auto json = DecodeBody(ctx);
  if (!json) return std::unexpected(errors::Trace(json.error()));
  if (!json->is_object()) {
    return std::unexpected(errors::Trace(errors::Error::Http(
        400,
        std::string("Unmarshal type error: expected a JSON object, got ") + json->type_name())));
  }
  try {
    T value{};
    from_json(*json, value);
    return value;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        errors::Trace(errors::Error::Http(400, std::string("Unmarshal type error: ") + e.what())));
  }
}

}  // namespace varnix::api
