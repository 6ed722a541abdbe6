// Serving one file's bytes with the standard HTTP conditional and range handling: Last-Modified,
// If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range, Range (one range
// gives 206, several a multipart/byteranges answer), HEAD, Accept-Ranges and Content-Length.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/http.h"

namespace varnix::window {

// Completes `response` (whose headers may already hold a Content-Type) for `request`. A
// `modified` of 0 means unknown: no Last-Modified, and date conditions are ignored.
void ServeContent(const api::Request& request, api::Response& response, std::string_view content,
                  std::int64_t modified);

// Answers with a plain-text error body, as the standard library's HTTP error helper does.
void WriteError(api::Response& response, int status, std::string_view text);

}  // namespace varnix::window
