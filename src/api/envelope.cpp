#include "api/envelope.h"

#include <fmt/format.h>

#include <sstream>

namespace varnix::api {

errors::Status WithEmptyResponse(Context& ctx, const errors::Status& status) {
  if (status) {
    ctx.NoContent(204);
  } else {
    ctx.JSON(400, {{"error", status.error().Text()}});
  }
  return {};
}

errors::Result<nlohmann::json> DecodeBody(const Context& ctx) {
  const auto& body = ctx.request().body;
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return errors::Fail("EOF");
  nlohmann::json value;
  // A stream read takes one value and stops there, as a stream decoder does.
  std::istringstream in(body);
  try {
    in >> value;
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(errors::Error::Http(
        400, fmt::format("Syntax error: offset={}, error={}", e.byte, e.what())));
  }
  return value;
}

}  // namespace varnix::api
