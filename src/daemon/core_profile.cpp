#include "daemon/core_profile.h"

#include <fmt/format.h>

#include <vector>

namespace varnix::daemon {
namespace {

constexpr std::string_view kControllerKeys[] = {"external-controller", "secret"};

errors::Error NotBlockMapping(std::string_view why) {
  return errors::Error::Http(
      400, fmt::format("the profile must be one YAML mapping in block style: {}", why));
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    lines.push_back(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

bool IsBlankOrComment(std::string_view line) {
  auto first = line.find_first_not_of(" \t\r");
  return first == std::string_view::npos || line[first] == '#';
}

// "---" or "..." alone (or before a comment) marks a document's start or end.
bool IsDocumentMarker(std::string_view line) {
  if (!line.starts_with("---") && !line.starts_with("...")) return false;
  return line.size() == 3 || line[3] == ' ' || line[3] == '\t' || line[3] == '\r';
}

// Whether a line at column 0 is the key `name` ("name:", or quoted).
bool IsTopLevelKey(std::string_view line, std::string_view name) {
  if (!line.empty() && (line[0] == '"' || line[0] == '\'')) {
    char quote = line[0];
    line.remove_prefix(1);
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != quote) {
      return false;
    }
    line.remove_prefix(name.size() + 1);
  } else {
    if (!line.starts_with(name)) return false;
    line.remove_prefix(name.size());
  }
  auto colon = line.find_first_not_of(" \t");
  return colon != std::string_view::npos && line[colon] == ':' &&
         (colon + 1 == line.size() || line[colon + 1] == ' ' || line[colon + 1] == '\t' ||
          line[colon + 1] == '\r');
}

bool IsControllerKey(std::string_view line) {
  for (auto key : kControllerKeys) {
    if (IsTopLevelKey(line, key)) return true;
  }
  return false;
}

// A line that continues the value of the top-level key above it: indented, blank, or an item of
// a sequence written at the key's own indentation.
bool ContinuesValue(std::string_view line) {
  if (line.empty() || line == "\r" || line[0] == ' ' || line[0] == '\t') return true;
  return line[0] == '-' &&
         (line.size() == 1 || line[1] == ' ' || line[1] == '\t' || line[1] == '\r');
}

// A YAML double-quoted scalar: every character that could end or bend it is escaped.
std::string DoubleQuoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

errors::Result<std::string> WithController(std::string_view profile, std::uint16_t port,
                                           std::string_view secret) {
  std::string out;
  out.reserve(profile.size() + 96);
  bool content = false;   // a line of the mapping has been seen
  bool skipping = false;  // inside the value of a controller key
  for (auto line : Lines(profile)) {
    if (skipping && ContinuesValue(line)) continue;
    skipping = false;
    if (IsDocumentMarker(line)) {
      if (content || line.starts_with("..."))
        return std::unexpected(NotBlockMapping("more than one document"));
      continue;
    }
    if (line.starts_with('%') && !content)
      continue;  // a directive belongs to a marker dropped above
    if (!IsBlankOrComment(line)) {
      if (!content && (line[0] == ' ' || line[0] == '\t' || line[0] == '{' || line[0] == '[' ||
                       line[0] == '-')) {
        return std::unexpected(NotBlockMapping("it does not start with a key"));
      }
      content = true;
      if (IsControllerKey(line)) {
        skipping = true;
        continue;
      }
    }
    out.append(line);
    out += '\n';
  }
  out += fmt::format("external-controller: 127.0.0.1:{}\nsecret: {}\n", port, DoubleQuoted(secret));
  return out;
}

}  // namespace varnix::daemon
