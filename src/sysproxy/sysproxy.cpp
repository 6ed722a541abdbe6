/*
 * Puts shared bookkeeping around the per-desktop switches and supplies their helpers for
 * addresses, commands and tool errors. TurnOn and TurnOff run the implementation's Enable or
 * Disable; only its success changes the flag and sends the monitor a note. The helpers return
 * failures as values, so an implementation can stop at the first one.
 */
#include "sysproxy/sysproxy.h"

#include <nlohmann/json.hpp>

#include "crash/monitor_channel.h"
#include "crash/safe.h"
#include "settings/settings.h"
#include "text/text.h"

namespace varnix::sysproxy {

void to_json(nlohmann::json& j, const SystemProxyStatus& status) {
  j = {{"state", status.State}};
}

errors::Status SystemProxy::TurnOn(const std::string& address) {
  auto on = Enable(address);
  if (on) {
    switched_on_ = true;
    crash::NoteToMonitor(crash::kProxyOnNote);
  }
  return on;
}

errors::Status SystemProxy::TurnOff() {
  auto off = Disable();
  // After a failed Disable the flag stays as it was, so SwitchedOn still reports a proxy this
  // process turned on.
  if (off) {
    switched_on_ = false;
    crash::NoteToMonitor(crash::kProxyOffNote);
  }
  return off;
}

std::vector<std::string> BypassList() {
  // Built anew on each call, so the last entry follows the settings current at that moment.
  return {"192.168.0.0/16",
          "10.0.0.0/8",
          "172.16.0.0/12",
          "127.0.0.1",
          "localhost",
          "*.local",
          settings::Current().timestamp_host};
}

errors::Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [address](std::string_view why) {
    return errors::Fail(fmt::format("address {}: {}", address, why));
  };
  // For "[::1]:7890" the last colon is at 5 and the bracket closes at 4, which gives host "::1"
  // and port "7890". Only the shape is checked here: an empty host or port passes, and
  // ParseProxyAddress tests the number.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    // "[::1]:78:90" has a colon right after the bracket but not the last one, so it has too many;
    // "[::1]7890" has no port.
    if (close + 1 != colon) {
      return fail(address[close + 1] == ':' ? "too many colons in address"
                                            : "missing port in address");
    }
    host = address.substr(1, close - 1);
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' or ']'");
  auto port = address.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' or ']'");
  return HostPort{std::string(host), std::string(port)};
}

errors::Error ToolFailure(const run::Output& out) {
  // Call this only after a failed run, because the error is read without a check.
  return errors::Trace(errors::Error(out.text + out.status.error().Text()));
}

errors::Result<std::string> RunBashCmd(const std::string& line) {
  auto out = run::ExecOutput({.path = "sh", .args = {"-c", line}, .timeout = run::kToolDeadline});
  if (!out.status) return std::unexpected(ToolFailure(out));
  return text::TrimSpace(out.text);
}

std::shared_ptr<SystemProxy> NewSystemProxy(Platform platform) {
  return platform == Platform::kDarwin ? NewDarwinSystemProxy() : NewLinuxSystemProxy();
}

errors::Result<std::shared_ptr<SystemProxy>> BuildSystemProxy(Registry&) {
  return NewSystemProxy(kHostPlatform);
}

}  // namespace varnix::sysproxy
