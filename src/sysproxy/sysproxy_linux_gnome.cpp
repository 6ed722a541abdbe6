// The system proxy on GNOME and the desktops sharing its settings: org.gnome.system.proxy through
// gsettings. "manual" points HTTP, HTTPS and SOCKS at the core; "none" switches the proxy off.
// GNOME, GIO and every program that follows these settings then go through the core.

#include "sysproxy/sysproxy_linux.h"
#include "text/text.h"

namespace varnix::sysproxy {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";
const std::vector<std::string> kProxySchemas = {
    "org.gnome.system.proxy.http", "org.gnome.system.proxy.https", "org.gnome.system.proxy.socks"};

// A text as a GVariant string literal, the form gsettings reads values in.
std::string VariantString(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string VariantStringArray(const std::vector<std::string>& values) {
  std::string out = "[";
  for (const auto& value : values) {
    if (out.size() > 1) out += ", ";
    out += VariantString(value);
  }
  return out + "]";
}

errors::Result<std::string> Gsettings(std::vector<std::string> args) {
  auto out = run::ExecOutput(
      {.path = "gsettings", .args = std::move(args), .timeout = run::kToolDeadline});
  if (!out.status) return std::unexpected(ToolFailure(out));
  return text::TrimSpace(out.text);
}

errors::Status Set(const std::string& schema, const std::string& key, const std::string& value) {
  auto set = Gsettings({"set", schema, key, value});
  if (!set) return std::unexpected(set.error());
  return {};
}

// gsettings reports success even when no settings service took the change (without a session
// bus it writes to memory only), so the mode is read back from the settings database.
errors::Status ConfirmMode(const std::string& wanted) {
  auto mode = Gsettings({"get", kSchema, "mode"});
  if (!mode) return std::unexpected(mode.error());
  if (*mode == wanted) return {};
  return errors::Fail(fmt::format(
      "the desktop's proxy mode stayed {} instead of {}: no settings service took the change",
      *mode, wanted));
}

// Sets the proxy mode and checks that it holds.
errors::Status SetMode(const std::string& mode) {
  if (auto set = Set(kSchema, "mode", VariantString(mode)); !set) return set;
  return ConfirmMode(VariantString(mode));
}

class GnomeSystemProxy final : public SystemProxy {
 public:
  errors::Status Enable(const std::string& address) override {
    auto proxy = ParseProxyAddress(address);
    if (!proxy) return std::unexpected(proxy.error());
    // Everything is in place before the mode switches the proxy on.
    for (const auto& schema : kProxySchemas) {
      if (auto set = Set(schema, "host", VariantString(proxy->host)); !set) return set;
      if (auto set = Set(schema, "port", std::to_string(proxy->port)); !set) return set;
    }
    if (auto set = Set(kSchema, "ignore-hosts", VariantStringArray(BypassList())); !set) return set;
    return SetMode("manual");
  }

  errors::Status Disable() override { return SetMode("none"); }

  errors::Result<SystemProxyStatus> Status() override {
    auto mode = Gsettings({"get", kSchema, "mode"});
    if (!mode) return std::unexpected(mode.error());
    return SystemProxyStatus{.State = *mode != VariantString("none")};
  }
};

}  // namespace

std::shared_ptr<SystemProxy> NewGnomeSystemProxy() {
  return std::make_shared<GnomeSystemProxy>();
}

}  // namespace varnix::sysproxy
