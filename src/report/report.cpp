/*
 * Gathers the report as a map from member name to text. ReportGenerators pairs each member with a
 * function, and CollectReport runs these in turn, so that one failing member does not stop the
 * others. Log files pass through RedactSecrets, which cleans URLs first and then walks the text,
 * asking FindSecretValue at each position where a secret starts and SecretValueEnd where it stops.
 */
#include "report/report.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cors/relay.h"
#include "crash/safe.h"
#include "http/client.h"
#include "os/paths.h"
#include "report/route_info.h"
#include "settings/settings.h"

namespace varnix::report {
namespace {

using std::chrono::seconds;

// The whole file, or an empty optional when it does not exist.
errors::Result<std::optional<std::string>> ReadLog(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // Saved at once, before another call can change errno.
    int reason = errno;
    if (reason == ENOENT) return std::nullopt;
    return std::unexpected(errors::FromErrno("open", path.string(), reason));
  }
  std::ostringstream text;
  text << file.rdbuf();
  // The stream keeps no error number of its own for a failed read, so EIO stands for it.
  if (file.bad()) return std::unexpected(errors::FromErrno("read", path.string(), EIO));
  return RedactSecrets(text.str());
}

// The function owns its copy of the path, so it can run after the Sources it came from are gone.
Generator LogGenerator(std::string member, std::filesystem::path path) {
  return {std::move(member), [path = std::move(path)] { return ReadLog(path); }};
}

// CloudflareTrace puts a failure into its text, so this generator gives content and no error.
Generator TraceGenerator(std::string member, std::string host) {
  return {std::move(member),
          [host = std::move(host)]() -> errors::Result<std::optional<std::string>> {
            return CloudflareTrace(host);
          }};
}

errors::Result<std::optional<std::string>> RouteMember() {
  auto routes = GetRouteInfo();
  if (!routes.status) return std::unexpected(routes.status.error());
  return routes.text;
}

errors::Result<std::optional<std::string>> InterfacesMember() {
  auto text = GetInterfaceInfo();
  if (!text) return std::unexpected(text.error());
  return *text;
}

// `word` must be in lower case, since only the text is lowered. `at` must not exceed the text's
// size, or the unsigned subtraction wraps around.
bool StartsWithNoCase(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(text[at + k])) != word[k]) return false;
  }
  return true;
}

// The separators let the text after a value survive: in "token=abc&x=1" the value ends before "&".
bool EndsSecret(char c) {
  return std::isspace(static_cast<unsigned char>(c)) ||
         std::string_view("\"'&,;}]").find(c) != std::string_view::npos;
}

// A secret's value: where it starts, and the quote it stands in (none: it ends at a space or
// a separator).
struct SecretValue {
  size_t start = std::string_view::npos;
  char quote = 0;
};

// The secret value when a secret's name begins at `at` ("token=", "password": ", "secret: ",
// "Authorization: Bearer ", or a bare "Bearer "); a start of npos otherwise.
SecretValue FindSecretValue(std::string_view text, size_t at) {
  auto skip_spaces = [&](size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    return i;
  };
  // Steps over a scheme word so that it stays readable and only the credential after it is taken.
  // Without a space or tab after the word, the position comes back unchanged.
  auto skip_scheme = [&](size_t i) {
    for (std::string_view scheme : {"bearer", "basic"}) {
      if (StartsWithNoCase(text, i, scheme) && i + scheme.size() < text.size() &&
          (text[i + scheme.size()] == ' ' || text[i + scheme.size()] == '\t')) {
        return skip_spaces(i + scheme.size());
      }
    }
    return i;
  };
  // A scheme word counts on its own only when no letter stands before it, so the end of
  // "forbearer" does not match. The names below have no such condition: "access_token=" is found
  // at its "token".
  if (at == 0 || std::isalpha(static_cast<unsigned char>(text[at - 1])) == 0) {
    if (size_t after = skip_scheme(at); after != at) return {after};
  }
  for (std::string_view name : {"password", "passwd", "pwd", "token", "secret", "authorization"}) {
    if (!StartsWithNoCase(text, at, name)) continue;
    size_t i = at + name.size();
    // The closing quote of a quoted key. In `"password": "a b"` with `at` 1, the name ends at 9,
    // the colon is at 10, the opening quote at 12 and the value starts at 13.
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
    i = skip_spaces(i);
    // A name without ":" or "=" is plain prose, such as "token expired".
    if (i >= text.size() || (text[i] != ':' && text[i] != '=')) return {};
    i = skip_spaces(i + 1);
    char quote = 0;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) quote = text[i++];
    return {skip_scheme(i), quote};
  }
  return {};
}

// Where the value ends: at its closing quote (one escaped by a backslash does not close it), or
// at the first space or separator of an unquoted value.
size_t SecretValueEnd(std::string_view text, const SecretValue& value) {
  size_t end = value.start;
  if (value.quote == 0) {
    while (end < text.size() && !EndsSecret(text[end])) ++end;
    return end;
  }
  // A newline stops the scan too, for a quote that is never closed.
  while (end < text.size() && text[end] != value.quote && text[end] != '\n') {
    // A backslash takes the next character with it, so `a\"b"` ends at its last quote.
    end += text[end] == '\\' && end + 1 < text.size() ? 2 : 1;
  }
  return std::min(end, text.size());
}

}  // namespace

std::vector<Generator> ReportGenerators(const Sources& sources) {
  std::filesystem::path data(sources.data_dir);
  return {
      {"interfaces.txt", &InterfacesMember},
      TraceGenerator("cloudflare-trace.txt", sources.trace_host),
      TraceGenerator("cloudflare-cn-trace.txt", sources.cn_trace_host),
      LogGenerator("main.log", data / "main.log"),
      LogGenerator("main_daemon.log", data / "main_daemon.log"),
      LogGenerator("core.log", data / "config" / "core.log"),
      // The service daemon writes its log under this name.
      LogGenerator("daemon.log", data / "service.log"),
      {"route.log", &RouteMember},
  };
}

// The map sorts members by name, so the generators' order decides only when each one runs. Two
// generators with the same member name would overwrite each other.
Report CollectReport(const std::vector<Generator>& generators) {
  Report report;
  for (const auto& generator : generators) {
    auto content = generator.make();
    if (!content) {
      crash::CaptureError(content.error());
      report[generator.member] = content.error().Text();
    } else if (*content) {
      report[generator.member] = std::move(**content);
    }
  }
  return report;
}

errors::Result<Report> GenerateReports() {
  auto data_dir = os::GetDataPath();
  if (!data_dir) return std::unexpected(data_dir.error());
  const auto& hosts = settings::Current().trace_hosts;
  // A list with fewer than two hosts gives an empty host instead of a read past its end.
  auto host = [&hosts](size_t i) { return i < hosts.size() ? hosts[i] : std::string(); };
  return CollectReport(ReportGenerators({*data_dir, host(0), host(1)}));
}

// Blocks the caller until the answer, an error or the 30-second timeout.
std::string CloudflareTrace(const std::string& host) {
  http::Client client({.default_headers = {{"User-Agent", http::CurrentUserAgent()}},
                       .timeout = seconds(30),
                       .timings = true});
  auto response = client.Do({.url = fmt::format("https://{}/cdn-cgi/trace", host)});
  if (!response) return fmt::format("Trace with error:\n{}\n", response.error());
  return response->body;
}

std::string RedactSecrets(std::string_view text) {
  auto urls_redacted = cors::RedactURLs(text);
  // A view into `urls_redacted`, which must live until the loop is done.
  std::string_view in = urls_redacted;
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    auto value = FindSecretValue(in, i);
    size_t end = value.start == std::string_view::npos ? value.start : SecretValueEnd(in, value);
    // No secret here, or one with an empty value ("token=" at the end): one character is copied
    // and the search moves on by one.
    if (value.start == std::string_view::npos || end == value.start) {
      out += in[i++];
      continue;
    }
    // Keeps the name, the separator and an opening quote: "token=abc&x=1" becomes
    // "token=[redacted]&x=1".
    out.append(in.substr(i, value.start - i));
    out += "[redacted]";
    // Resumes at the closing quote or separator, which is then copied as ordinary text.
    i = end;
  }
  return out;
}

}  // namespace varnix::report
