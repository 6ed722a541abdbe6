/*
 * Answers a request for a body held in memory with 200, 206, 304, 412 or 416, by HTTP's rules for
 * conditional and range requests. ServeContent sets Last-Modified, then CheckPreconditions either
 * finishes the response or hands back the Range header, which ParseRange turns into the pieces to
 * copy. The caller must put Etag, Content-Type and Content-Encoding into the response headers
 * beforehand, because the checks and the multipart body read them there. A `modified` of 0 means
 * that the time is unknown, and no date is then compared.
 */
#include "window/serve_content.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "text/text.h"

namespace varnix::window {
namespace {

// kNone means that the header is absent or cannot be used, so another check may decide; kFalse
// means that the condition was tested and failed.
enum class Cond { kNone, kTrue, kFalse };

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  std::string ContentRange(std::int64_t size) const {
    // The header names the last byte, not the count: start 0 and length 500 of 1234 bytes give
    // "bytes 0-499/1234".
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

void DeleteHeader(api::Headers& headers, std::string_view name) {
  auto lower = Lower(name);
  std::erase_if(headers, [&](const auto& header) { return Lower(header.first) == lower; });
}

// Removes the name in any letter case first, so that the header occurs once.
void SetHeader(api::Headers& headers, std::string_view name, std::string value) {
  DeleteHeader(headers, name);
  headers.emplace_back(std::string(name), std::move(value));
}

// An absent header and an empty one look the same to the callers.
std::string_view Header(const api::Headers& headers, std::string_view name) {
  return api::FindHeader(headers, name).value_or(std::string_view());
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string HttpDate(std::int64_t seconds) {
  auto time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&time, &utc);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return buffer;
}

// The three date forms HTTP/1.1 accepts (RFC 1123, RFC 850, asctime).
std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  // strptime needs a terminated string, which a string_view does not promise.
  std::string value(text);
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm parsed{};
    const char* end = strptime(value.c_str(), format, &parsed);
    // The whole text must be used up, so trailing characters reject a form. timegm reads the
    // fields as UTC, where mktime would apply the local time zone.
    if (end != nullptr && *end == '\0') return static_cast<std::int64_t>(timegm(&parsed));
  }
  return std::nullopt;
}

// One entity tag at the start of `text` ('"x"' or 'W/"x"'), and what follows it.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view text) {
  text = Trim(text);
  size_t start = 0;
  if (text.starts_with("W/")) start = 2;
  // Too short or unquoted: both returned views are empty, which callers take as "no tag". For
  // '"a", "b"' the result is '"a"' and ', "b"'.
  if (text.size() - start < 2 || text[start] != '"') return {};
  for (size_t i = start + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') return {text.substr(0, i + 1), text.substr(i + 1)};
    // Inside the quotes 0x21, 0x23 to 0x7e and the bytes from 0x80 up are allowed. The cast is
    // needed because char may be signed.
    if (c != 0x21 && (c < 0x23 || c > 0x7e) && static_cast<unsigned char>(c) < 0x80) return {};
  }
  return {};
}

bool StrongMatch(std::string_view a, std::string_view b) {
  // A weak tag starts with "W", so it fails even against an identical one; testing `a` alone is
  // enough once both are equal.
  return a == b && !a.empty() && a.front() == '"';
}

// Ignores the weak mark on either side: 'W/"x"' matches '"x"'.
bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a comma-separated list of entity tags; `match` decides for each one.
template <class Match>
Cond CheckETagList(std::string_view list, Cond on_star, Cond on_match, Cond otherwise,
                   Match&& match) {
  // No header is not the same as a list without a match: the first gives kNone, the second
  // `otherwise`.
  if (list.empty()) return Cond::kNone;
  while (true) {
    list = Trim(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return on_star;
    auto [etag, rest] = ScanETag(list);
    // A malformed tag ends the walk; the tags before it have already had their chance to match.
    if (etag.empty()) break;
    if (match(etag)) return on_match;
    list = rest;
  }
  return otherwise;
}

bool IsGetOrHead(const api::Request& request) {
  return request.method == "GET" || request.method == "HEAD";
}

Cond CheckIfMatch(const api::Request& request, const api::Response& response) {
  auto etag = Header(response.headers, "Etag");
  return CheckETagList(Header(request.headers, "If-Match"), Cond::kTrue, Cond::kTrue, Cond::kFalse,
                       [&](std::string_view tag) { return StrongMatch(tag, etag); });
}

// The outcomes are the reverse of CheckIfMatch: a matching tag, or "*", makes the condition fail,
// because the client already has this content.
Cond CheckIfNoneMatch(const api::Request& request, const api::Response& response) {
  auto etag = Header(response.headers, "Etag");
  return CheckETagList(Header(request.headers, "If-None-Match"), Cond::kFalse, Cond::kFalse,
                       Cond::kTrue, [&](std::string_view tag) { return WeakMatch(tag, etag); });
}

Cond CheckIfUnmodifiedSince(const api::Request& request, std::int64_t modified) {
  auto since = Header(request.headers, "If-Unmodified-Since");
  if (since.empty() || modified == 0) return Cond::kNone;
  auto date = ParseHttpDate(since);
  if (!date) return Cond::kNone;
  return modified <= *date ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfModifiedSince(const api::Request& request, std::int64_t modified) {
  if (!IsGetOrHead(request)) return Cond::kNone;
  auto since = Header(request.headers, "If-Modified-Since");
  if (since.empty() || modified == 0) return Cond::kNone;
  auto date = ParseHttpDate(since);
  if (!date) return Cond::kNone;
  return modified <= *date ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(const api::Request& request, const api::Response& response,
                  std::int64_t modified) {
  if (!IsGetOrHead(request)) return Cond::kNone;
  auto if_range = Header(request.headers, "If-Range");
  if (if_range.empty()) return Cond::kNone;
  // The header holds either an entity tag or a date, and a tag is tried first. Only a strong match
  // will do, since the client joins the new bytes to those it has.
  if (auto [etag, rest] = ScanETag(if_range); !etag.empty()) {
    return StrongMatch(etag, Header(response.headers, "Etag")) ? Cond::kTrue : Cond::kFalse;
  }
  if (modified == 0) return Cond::kFalse;
  auto date = ParseHttpDate(if_range);
  // The date must be equal, not merely later, for the client's part to belong to this content.
  return date && *date == modified ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(api::Response& response) {
  // These describe a body, and a 304 has none.
  for (auto name : {"Content-Type", "Content-Length", "Content-Encoding"}) {
    DeleteHeader(response.headers, name);
  }
  // With an Etag the client can identify its copy without the date.
  if (!Header(response.headers, "Etag").empty()) DeleteHeader(response.headers, "Last-Modified");
  response.status = 304;
  response.written = true;
}

void WriteStatus(api::Response& response, int status) {
  response.status = status;
  response.written = true;
}

// The request's Range header when the preconditions let the request go on; nothing when they
// answered it already.
std::optional<std::string_view> CheckPreconditions(const api::Request& request,
                                                   api::Response& response, std::int64_t modified) {
  auto matched = CheckIfMatch(request, response);
  // If-Unmodified-Since counts only when If-Match gave no verdict; a tag is more exact than a date
  // in whole seconds.
  if (matched == Cond::kNone) matched = CheckIfUnmodifiedSince(request, modified);
  if (matched == Cond::kFalse) {
    WriteStatus(response, 412);
    return std::nullopt;
  }
  switch (CheckIfNoneMatch(request, response)) {
    case Cond::kFalse:
      // For a read, a match means that the client's copy is current; for other methods it means
      // that the request must not go ahead.
      if (IsGetOrHead(request)) {
        WriteNotModified(response);
      } else {
        WriteStatus(response, 412);
      }
      return std::nullopt;
    case Cond::kNone:
      // Reached only without If-None-Match, which takes precedence over the date when both are
      // sent.
      if (CheckIfModifiedSince(request, modified) == Cond::kFalse) {
        WriteNotModified(response);
        return std::nullopt;
      }
      break;
    case Cond::kTrue:
      break;
  }
  auto range = Header(request.headers, "Range");
  // An empty header is not nullopt: it tells ServeContent to go on and send the whole body, as the
  // client's part is out of date.
  if (!range.empty() && CheckIfRange(request, response, modified) == Cond::kFalse) return "";
  return range;
}

std::optional<std::int64_t> ParseCount(std::string_view text) {
  // The sign is refused here, so "bytes=--5" is invalid instead of a negative count.
  if (text.empty() || text.front() == '-') return std::nullopt;
  return text::ParseInteger<std::int64_t>(text);
}

struct RangeError {
  std::string text;
  // Set when the syntax was right but every range began past the end; ServeContent then also
  // reports the size.
  bool no_overlap = false;
};

// The ranges of a "bytes=" header for a body of `size` bytes.
std::variant<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header,
                                                            std::int64_t size) {
  RangeError invalid{"invalid range"};
  if (header.empty()) return std::vector<ByteRange>{};
  if (!header.starts_with("bytes=")) return invalid;
  std::vector<ByteRange> ranges;
  bool no_overlap = false;
  header.remove_prefix(6);
  while (true) {
    auto comma = header.find(',');
    auto part = Trim(header.substr(0, comma));
    if (!part.empty()) {
      auto dash = part.find('-');
      if (dash == std::string_view::npos) return invalid;
      auto start_text = Trim(part.substr(0, dash));
      auto end_text = Trim(part.substr(dash + 1));
      ByteRange range;
      if (start_text.empty()) {
        auto suffix = ParseCount(end_text);
        if (!suffix) return invalid;
        // A suffix counts from the end: of 1000 bytes, "-200" gives start 800 and length 200, and
        // "-5000" is capped to the whole body.
        range.start = size - std::min(*suffix, size);
        range.length = size - range.start;
      } else {
        auto start = ParseCount(start_text);
        if (!start) return invalid;
        // A start past the end drops only this range; others in the list may still be served.
        if (*start >= size) {
          no_overlap = true;
          if (comma == std::string_view::npos) break;
          header.remove_prefix(comma + 1);
          continue;
        }
        range.start = *start;
        if (end_text.empty()) {
          range.length = size - range.start;
        } else {
          auto end = ParseCount(end_text);
          if (!end || *end < range.start) return invalid;
          // The end is inclusive and is capped to the last byte: "900-1200" of 1000 bytes gives
          // 999 - 900 + 1 = 100.
          range.length = std::min(*end, size - 1) - range.start + 1;
        }
      }
      ranges.push_back(range);
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (no_overlap && ranges.empty()) return RangeError{"invalid range: failed to overlap", true};
  return ranges;
}

std::string RandomBoundary() {
  std::random_device random;
  std::string boundary;
  // Gives 60 hex digits, within the 70 characters that MIME allows for a boundary.
  for (int i = 0; i < 30; ++i) boundary += fmt::format("{:02x}", random() & 0xFF);
  return boundary;
}

std::string MultipartBody(const std::vector<ByteRange>& ranges, std::string_view content,
                          std::string_view type, const std::string& boundary) {
  std::string body;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The line break before a delimiter belongs to the delimiter, not to the part's bytes, so the
    // first one goes without it.
    body += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
    body += "Content-Range: " + ranges[i].ContentRange(static_cast<std::int64_t>(content.size()));
    body += "\r\n";
    if (!type.empty()) body += "Content-Type: " + std::string(type) + "\r\n";
    body += "\r\n";
    body +=
        content.substr(static_cast<size_t>(ranges[i].start), static_cast<size_t>(ranges[i].length));
  }
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

}  // namespace

void WriteError(api::Response& response, int status, std::string_view text) {
  // A length set for the content would not fit the error text.
  DeleteHeader(response.headers, "Content-Length");
  SetHeader(response.headers, "Content-Type", "text/plain; charset=utf-8");
  SetHeader(response.headers, "X-Content-Type-Options", "nosniff");
  response.status = status;
  response.body = std::string(text) + "\n";
  response.written = true;
}

void ServeContent(const api::Request& request, api::Response& response, std::string_view content,
                  std::int64_t modified) {
  // Set before the checks, because a 304 may have to carry it or remove it again.
  if (modified != 0) SetHeader(response.headers, "Last-Modified", HttpDate(modified));
  auto range_header = CheckPreconditions(request, response, modified);
  // The preconditions have already written the 304 or 412.
  if (!range_header) return;
  auto size = static_cast<std::int64_t>(content.size());
  auto parsed = ParseRange(*range_header, size);
  if (auto* error = std::get_if<RangeError>(&parsed)) {
    if (error->no_overlap)
      SetHeader(response.headers, "Content-Range", fmt::format("bytes */{}", size));
    WriteError(response, 416, error->text);
    return;
  }
  auto ranges = std::get<std::vector<ByteRange>>(std::move(parsed));
  std::int64_t total = 0;
  for (const auto& range : ranges) total += range.length;
  // For 100 bytes, "0-99,0-99" adds up to 200, so the list is cleared and the answer is a plain
  // 200.
  if (total > size) ranges.clear();  // more bytes than the file has: the whole file instead
  std::string body;
  response.status = 200;
  if (ranges.size() == 1) {
    response.status = 206;
    SetHeader(response.headers, "Content-Range", ranges[0].ContentRange(size));
    body =
        content.substr(static_cast<size_t>(ranges[0].start), static_cast<size_t>(ranges[0].length));
  } else if (ranges.size() > 1) {
    response.status = 206;
    auto boundary = RandomBoundary();
    // The type is read before the next line replaces it: each part names the content's own type,
    // and the response becomes multipart.
    body = MultipartBody(ranges, content, Header(response.headers, "Content-Type"), boundary);
    SetHeader(response.headers, "Content-Type", "multipart/byteranges; boundary=" + boundary);
  } else {
    body = std::string(content);
  }
  SetHeader(response.headers, "Accept-Ranges", "bytes");
  // No length is set for encoded content.
  if (Header(response.headers, "Content-Encoding").empty()) {
    SetHeader(response.headers, "Content-Length", std::to_string(body.size()));
  }
  // HEAD gets the same status and headers as GET, including the length of the body it leaves out.
  if (request.method != "HEAD") response.body = std::move(body);
  response.written = true;
}

}  // namespace varnix::window
