/*
 * Finds a content type in up to three steps: the extension table, then libmagic on the first
 * bytes, then a signature search that ends in a plain-text or binary answer, so the result is
 * never empty. GetMimetype drives the steps under one mutex, which guards both the cache and the
 * detector. Table hits return before the cache is consulted, so only sniffed paths are stored.
 * SniffContentType changes no shared state and can be called on its own; the first of its checks
 * to match wins, so their order matters.
 */
#include "window/mimetype.h"

#include <magic.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace varnix::window {
namespace {

// Doubles as the mark for "not recognised": Detect drops any type that starts with it, so that the
// signature search gets its turn.
constexpr std::string_view kOctetStream = "application/octet-stream";

// Keys are lower-case, include the dot and are compared exactly, so "a.PNG" misses the table and
// is sniffed.
const std::map<std::string_view, std::string_view>& ExtensionTable() {
  static const std::map<std::string_view, std::string_view> table = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  return table;
}

// From the last "." of the last path element; empty when it has none.
std::string_view Extension(std::string_view path) {
  // The test comes before the decrement, so the unsigned index ends at 0 without wrapping.
  // "/x.tar.gz" gives ".gz"; "/a.b/c" meets the "/" first and gives nothing.
  for (auto i = path.size(); i-- > 0;) {
    if (path[i] == '/') break;
    if (path[i] == '.') return path.substr(i);
  }
  return {};
}

// The magic-number detector (libmagic); nothing when it does not recognise the bytes.
class MagicDetector {
 public:
  // A null path loads libmagic's default database. If opening or loading fails, cookie_ stays
  // null, Detect answers nothing and GetMimetype goes on with the signatures.
  MagicDetector() : cookie_(magic_open(MAGIC_MIME_TYPE | MAGIC_MIME_ENCODING)) {
    if (cookie_ != nullptr && magic_load(cookie_, nullptr) != 0) {
      magic_close(cookie_);
      cookie_ = nullptr;
    }
  }
  ~MagicDetector() {
    if (cookie_ != nullptr) magic_close(cookie_);
  }
  // The destructor closes the raw handle, so a copy would close it a second time.
  MagicDetector(const MagicDetector&) = delete;
  MagicDetector& operator=(const MagicDetector&) = delete;

  // Const for the compiler only: magic_buffer changes state inside the cookie, so calls on one
  // detector must not overlap. GetMimetype keeps its lock during the call.
  std::optional<std::string> Detect(std::string_view head) const {
    if (cookie_ == nullptr || head.empty()) return std::nullopt;
    const char* found = magic_buffer(cookie_, head.data(), head.size());
    if (found == nullptr) return std::nullopt;
    // The text belongs to the cookie and lasts only until its next use, hence the copy.
    std::string type(found);
    // "charset=binary" says nothing a client can use.
    if (auto binary = type.find("; charset=binary"); binary != std::string::npos) {
      // "image/png; charset=binary" becomes "image/png"; a real charset such as "; charset=utf-8"
      // stays.
      type.erase(binary);
    }
    if (type.empty() || type.starts_with(kOctetStream)) return std::nullopt;
    return type;
  }

 private:
  magic_t cookie_;
};

// --- WHATWG MIME Sniffing ---------------------------------------------------------------------

bool IsWhitespace(unsigned char c) {
  // Unlike std::isspace, this leaves out the vertical tab and does not depend on the locale.
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Keeps a short tag from matching a longer word: "<A" must not match "<ARTICLE>".
bool IsTagTerminator(unsigned char c) {
  return c == ' ' || c == '>';
}

// Control bytes that plain text is not expected to hold. Tab, line feed, form feed, carriage
// return and escape (0x1b) are left out, so they do not make a file binary.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// A signature with a mask (an empty mask matches every byte exactly).
struct MaskedSignature {
  // When not empty, it must be as long as `pattern`, since both are read with the same index.
  // Where a mask byte is zero the pattern byte must be zero too, because only the data is masked.
  std::string_view mask;
  std::string_view pattern;
  bool skip_whitespace;
  std::string_view type;
};

// Compares the masked start of the data with the pattern. In the WebP entry, bytes 4 to 7 have
// mask 0, so any RIFF length passes, while "RIFF" and "WEBPVP" must match exactly.
bool MatchMasked(std::string_view data, const MaskedSignature& sig) {
  if (sig.skip_whitespace) {
    auto first = std::find_if_not(data.begin(), data.end(), [](char c) {
      return IsWhitespace(static_cast<unsigned char>(c));
    });
    data = data.substr(static_cast<size_t>(first - data.begin()));
  }
  // Guards the indexing below. The UTF-8 mark EF BB BF therefore needs a fourth byte, of any
  // value, to match its four-byte pattern.
  if (data.size() < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    auto mask = sig.mask.empty() ? 0xFF : static_cast<unsigned char>(sig.mask[i]);
    if ((static_cast<unsigned char>(data[i]) & mask) != static_cast<unsigned char>(sig.pattern[i]))
      return false;
  }
  return true;
}

// "<!DOCTYPE HTML" and friends: case-insensitive, after leading whitespace, then a space or ">".
std::optional<std::string> MatchHtml(std::string_view data) {
  // Must be upper-case: the comparison raises only the data's letters, so a lower-case entry would
  // never match.
  static constexpr std::array<std::string_view, 17> tags = {"<!DOCTYPE HTML",
                                                            "<HTML",
                                                            "<HEAD",
                                                            "<SCRIPT",
                                                            "<IFRAME",
                                                            "<H1",
                                                            "<DIV",
                                                            "<FONT",
                                                            "<TABLE",
                                                            "<A",
                                                            "<STYLE",
                                                            "<TITLE",
                                                            "<B",
                                                            "<BODY",
                                                            "<BR",
                                                            "<P",
                                                            "<!--"};
  auto first = std::find_if_not(data.begin(), data.end(),
                                [](char c) { return IsWhitespace(static_cast<unsigned char>(c)); });
  data = data.substr(static_cast<size_t>(first - data.begin()));
  for (auto tag : tags) {
    // One byte beyond the tag is needed for the terminator check, so a head that ends right after
    // "<P" does not match.
    if (data.size() < tag.size() + 1) continue;
    bool same = std::equal(tag.begin(), tag.end(), data.begin(), [](char t, char d) {
      return t == std::toupper(static_cast<unsigned char>(d));
    });
    if (same && IsTagTerminator(static_cast<unsigned char>(data[tag.size()]))) {
      return "text/html; charset=utf-8";
    }
  }
  return std::nullopt;
}

bool MatchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  // The box length is big-endian: 00 00 00 18 gives 24, and the brands are then read at 8, 16 and
  // 20.
  auto box_size = (static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24) |
                  (static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16) |
                  (static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8) |
                  static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
  // The whole box must lie inside the data, which keeps the loop's reads in bounds. A length of 0
  // passes this test but leaves the loop nothing to read.
  if (data.size() < box_size || box_size % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  for (size_t at = 8; at + 3 <= box_size; at += 4) {
    if (at == 12) continue;  // the minor version
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

// Tried in order. Patterns with a zero byte need the `sv` suffix, since a plain literal would end
// at the first zero. "AIFF" and "AVI " are separate literals because their "A" would otherwise be
// read as part of the \x00 escape before it.
const std::vector<MaskedSignature>& Signatures() {
  static const std::vector<MaskedSignature> signatures = {
      {"", "<?xml", true, "text/xml; charset=utf-8"},
      {"", "%PDF-", false, "application/pdf"},
      {"", "%!PS-Adobe-", false, "application/postscript"},
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
      {"", "\x00\x00\x01\x00"sv, false, "image/x-icon"},
      {"", "\x00\x00\x02\x00"sv, false, "image/x-icon"},
      {"", "BM", false, "image/bmp"},
      {"", "GIF87a", false, "image/gif"},
      {"", "GIF89a", false, "image/gif"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
       false, "image/webp"},
      {"", "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
      {"", "\xFF\xD8\xFF"sv, false, "image/jpeg"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "FORM\x00\x00\x00\x00"
       "AIFF"sv,
       false, "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "RIFF\x00\x00\x00\x00"
       "AVI "sv,
       false, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false,
       "audio/wave"},
      {"", "\x1A\x45\xDF\xA3"sv, false, "video/webm"},
      {"", "wOFF", false, "font/woff"},
      {"", "wOF2", false, "font/woff2"},
      {"", "OTTO", false, "font/otf"},
      {"", "\x00\x01\x00\x00"sv, false, "font/ttf"},
      {"", "ttcf", false, "font/collection"},
      {"", "\x1F\x8B\x08"sv, false, "application/x-gzip"},
      {"", "PK\x03\x04"sv, false, "application/zip"},
      {"", "Rar!\x1A\x07\x00"sv, false, "application/x-rar-compressed"},
      {"", "Rar!\x1A\x07\x01\x00"sv, false, "application/x-rar-compressed"},
      {"", "\x00\x61\x73\x6D"sv, false, "application/wasm"},
  };
  return signatures;
}

}  // namespace

std::string SniffContentType(std::string_view head) {
  // Longer input is cut, so bytes after the first 512 never affect the answer.
  head = head.substr(0, std::min<size_t>(head.size(), 512));
  if (auto html = MatchHtml(head)) return *html;
  for (const auto& sig : Signatures()) {
    if (MatchMasked(head, sig)) return std::string(sig.type);
  }
  if (MatchMp4(head)) return "video/mp4";
  // One binary byte is enough for the octet-stream answer. An empty head has none and counts as
  // plain text.
  bool binary = std::any_of(head.begin(), head.end(),
                            [](char c) { return IsBinaryByte(static_cast<unsigned char>(c)); });
  return binary ? std::string(kOctetStream) : "text/plain; charset=utf-8";
}

std::string GetMimetype(std::string_view path, std::string_view head) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::string> sniffed;
  // Taken before the table lookup and held through detection, so one thread's sniffing delays the
  // other callers.
  std::lock_guard lock(mutex);
  auto& table = ExtensionTable();
  if (auto known = table.find(Extension(path)); known != table.end()) {
    return std::string(known->second);
  }
  // The path alone is the key: the first head seen for a path fixes its type for later calls.
  auto key = std::string(path);
  if (auto cached = sniffed.find(key); cached != sniffed.end()) return cached->second;
  // Loaded only when a file's name does not tell its type: its database takes megabytes.
  static MagicDetector magic;
  auto detected = magic.Detect(head);
  auto type = detected ? *detected : SniffContentType(head);
  if (type.empty()) type = kOctetStream;
  sniffed.emplace(std::move(key), type);
  return type;
}

}  // namespace varnix::window
