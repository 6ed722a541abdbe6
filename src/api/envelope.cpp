/*
 * Writes handler outcomes into the Context as a bodiless 204 or a JSON error, and turns request
 * bodies into JSON, handing parse failures back to the caller instead of answering them.
 */
#include "api/envelope.h"

#include <fmt/format.h>

#include "json/json.h"

namespace varnix::api {

errors::Status WithErrorResponse(Context& ctx, int status, const errors::Error& err) {
  ctx.JSON(status, {{"error", err.Text()}});
  return {};
}

errors::Status WithEmptyResponse(Context& ctx, const errors::Status& status) {
  if (status) {
    ctx.NoContent(204);
    return {};
  }
  return WithErrorResponse(ctx, 400, status.error());
}

errors::Result<nlohmann::json> DecodeBody(const Context& ctx) {
  const auto& body = ctx.request().body;
  // A body of nothing but blanks counts as empty too, and fails here before the parser could call
  // it a syntax error.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return errors::Fail("EOF");
  errors::Result<nlohmann::json> value;
  try {
    value = json::ParseLimited(body);
  } catch (const nlohmann::json::parse_error& e) {
    // parse_error derives from exception, so its handler must come first or the byte offset would
    // be lost.
    return std::unexpected(errors::Error::Http(
        400, fmt::format("Syntax error: offset={}, error={}", e.byte, e.what())));
  } catch (const nlohmann::json::exception& e) {
    // Well-formed text the reader cannot hold, such as a number beyond a double's range.
    return std::unexpected(errors::Error::Http(400, fmt::format("Syntax error: {}", e.what())));
  }
  if (!value)
    return std::unexpected(errors::Error::Http(400, "Syntax error: " + value.error().Text()));
  return value;
}

}  // namespace varnix::api
