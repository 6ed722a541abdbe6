// The diagnostic report: named texts about the machine's network and the program's logs, sent to
// crash reporting as attachments of one event or written into a zip archive the user keeps.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/registry.h"
#include "errors/errors.h"

namespace varnix::report {

// Member name -> content.
using Report = std::map<std::string, std::string>;

// Makes one member. An empty optional leaves the member out (its file does not exist).
struct Generator {
  std::string member;
  std::function<errors::Result<std::optional<std::string>>()> make;
};

// Where the generators read from.
struct Sources {
  std::string data_dir;
  std::string trace_host;     // the CDN's global trace endpoint
  std::string cn_trace_host;  // its China-mainland one
};

// Every member's generator.
std::vector<Generator> ReportGenerators(const Sources& sources);
// Runs the generators one after another. A generator's error is reported to crash reporting and
// its text becomes the member's content.
Report CollectReport(const std::vector<Generator>& generators);
// The report of this machine and program; an error when the data folder cannot be made.
errors::Result<Report> GenerateReports();

// The answer of "https://<host>/cdn-cgi/trace", whatever its status, or "Trace with
// error:\n<error>\n"; never fails.
std::string CloudflareTrace(const std::string& host);

// A log file's text with secrets taken out: URL queries and user information, and the values of
// passwords, tokens, secrets and authorisations.
std::string RedactSecrets(std::string_view text);

// One network interface as the listing shows it.
struct NetInterface {
  std::string name;
  std::vector<unsigned char> hardware_address;  // empty when it has none
  int mtu = 0;
  std::optional<std::vector<std::string>> addresses;  // "address/prefix"; unset: unreadable
};
// The listing text of the interfaces, in the given order.
std::string FormatInterfaceInfo(const std::vector<NetInterface>& interfaces);
// The machine's interfaces, in index order.
errors::Result<std::vector<NetInterface>> ListInterfaces();
// FormatInterfaceInfo of ListInterfaces.
errors::Result<std::string> GetInterfaceInfo();

// Writes the report as a zip archive into `path` (created or emptied): deflate entries, each also
// encrypted with WinZip AES-256 under `password` when it is not empty.
errors::Status WriteReportZip(const Report& report, const std::string& path,
                              const std::string& password);

// POST "/api/report/sentry" and "/api/report/saveTo".
void reportHandler(Registry& registry);

}  // namespace varnix::report
