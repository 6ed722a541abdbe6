// Content types of the page's files: a fixed table by extension, then content sniffing (a
// magic-number detector, then the WHATWG MIME Sniffing rules), cached by path.
#pragma once

#include <string>
#include <string_view>

namespace varnix::window {

// The content type of the file at `path` whose first bytes (up to 512) are `head`. Types found by
// sniffing are cached by path for the life of the process; safe from any thread.
std::string GetMimetype(std::string_view path, std::string_view head);

// The WHATWG MIME Sniffing answer for the first bytes of a resource ("application/octet-stream"
// when nothing matches and the bytes look binary).
std::string SniffContentType(std::string_view head);

}  // namespace varnix::window
