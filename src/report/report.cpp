#include "report/report.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/http_client.h"
#include "core/paths.h"
#include "core/safe.h"
#include "core/settings.h"
#include "cors/relay.h"
#include "report/route_info.h"

namespace varnix::report {
namespace {

using std::chrono::seconds;

// The whole file, or an empty optional when it does not exist.
errors::Result<std::optional<std::string>> ReadLog(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    int reason = errno;
    if (reason == ENOENT) return std::nullopt;
    return std::unexpected(errors::FromErrno("open", path.string(), reason));
  }
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::unexpected(errors::FromErrno("read", path.string(), EIO));
  return RedactSecrets(text.str());
}

Generator LogGenerator(std::string member, std::filesystem::path path) {
  return {std::move(member), [path = std::move(path)] { return ReadLog(path); }};
}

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

Report CollectReport(const std::vector<Generator>& generators) {
  Report report;
  for (const auto& generator : generators) {
    auto content = generator.make();
    if (!content) {
      safe::CaptureError(content.error());
      report[generator.member] = content.error().Text();
    } else if (*content) {
      report[generator.member] = std::move(**content);
    }
  }
  return report;
}

errors::Result<Report> GenerateReports() {
  auto data_dir = helper::GetDataPath();
  if (!data_dir) return std::unexpected(data_dir.error());
  const auto& hosts = settings::Current().trace_hosts;
  auto host = [&hosts](size_t i) { return i < hosts.size() ? hosts[i] : std::string(); };
  return CollectReport(ReportGenerators({*data_dir, host(0), host(1)}));
}

std::string CloudflareTrace(const std::string& host) {
  http::Client client({.default_headers = {{"User-Agent", http::CurrentUserAgent()}},
                       .timeout = seconds(30),
                       .timings = true});
  auto response = client.Do({.url = fmt::format("https://{}/cdn-cgi/trace", host)});
  if (!response) return fmt::format("Trace with error:\n{}\n", response.error());
  return response->body;
}

std::string RedactSecrets(std::string_view text) {
  // A secret's name, its separator (with optional quotes) and its value up to the next space,
  // quote or separator of a list.
  static const std::regex secret(
      R"(((?:password|passwd|pwd|token|secret|authorization)["']?\s*[:=]\s*["']?)(?:(?:bearer|basic)\s+)?[^\s"'&,;}\]]+)",
      std::regex::icase | std::regex::optimize);
  static const std::regex bearer(R"(((?:bearer|basic)\s+)[A-Za-z0-9._~+/=-]+)",
                                 std::regex::icase | std::regex::optimize);
  std::string redacted;
  redacted.reserve(text.size());
  std::istringstream lines{cors::RedactURLs(text)};
  std::string line;
  while (std::getline(lines, line)) {
    bool had_newline = !lines.eof();
    line = std::regex_replace(line, secret, "$1[redacted]");
    line = std::regex_replace(line, bearer, "$1[redacted]");
    redacted += line;
    if (had_newline) redacted += '\n';
  }
  return redacted;
}

}  // namespace varnix::report
