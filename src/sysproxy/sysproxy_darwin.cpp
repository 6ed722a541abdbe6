// The macOS system proxy: the web, secure web and SOCKS proxies of the primary network service,
// switched with networksetup; its state read from scutil. Every value is quoted as one shell word.
#include <fmt/format.h>

#include "runas/runas.h"
#include "sysproxy/sysproxy.h"

namespace varnix::sysproxy {
namespace {

using runas::ShellQuote;

// Each kind K has the networksetup options -setK (server and port) and -setKstate (on or off).
const std::vector<std::string> kProxyKinds = {"webproxy", "securewebproxy", "socksfirewallproxy"};

// The service whose device carries the default route, as listed by networksetup.
constexpr const char* kPrimaryServicePipeline =
    "networksetup -listnetworkserviceorder | grep -B 1 $(route -n get default | grep interface | "
    "awk '{print $2}') | head -n 1 | sed 's/.*) //'";

const std::vector<std::string> kProxyMarkers = {"HTTPEnable:1", "HTTPSEnable:1", "SOCKSEnable:1",
                                                "ProxyAutoConfigEnable:1",
                                                "ProxyAutoDiscoveryEnable:1"};

errors::Result<std::string> GetNetworkInterface() {
  return RunBashCmd(kPrimaryServicePipeline);
}

class DarwinSystemProxy final : public SystemProxy {
 public:
  errors::Status Enable(const std::string& address) override {
    auto split = SplitHostPort(address);
    if (!split) return std::unexpected(split.error());
    auto service = GetNetworkInterface();
    if (!service) return std::unexpected(service.error());
    auto name = ShellQuote(*service);
    for (const auto& kind : kProxyKinds) {
      auto line =
          fmt::format("networksetup -set{0} {1} {2} {3} && networksetup -set{0}state {1} on", kind,
                      name, ShellQuote(split->host), ShellQuote(split->port));
      if (auto ran = RunBashCmd(line); !ran) return std::unexpected(ran.error());
    }
    auto bypass = "networksetup -setproxybypassdomains " + name;
    for (const auto& entry : BypassList()) bypass += " " + ShellQuote(entry);
    return Done(RunBashCmd(bypass));
  }

  errors::Status Disable() override {
    auto service = GetNetworkInterface();
    if (!service) return std::unexpected(service.error());
    auto name = ShellQuote(*service);
    auto kinds = kProxyKinds;
    kinds.push_back("autoproxy");
    for (const auto& kind : kinds) {
      auto ran = RunBashCmd(fmt::format("networksetup -set{}state {} off", kind, name));
      if (!ran) return std::unexpected(ran.error());
    }
    return Done(RunBashCmd("networksetup -setproxyautodiscovery " + name + " off"));
  }

  errors::Result<SystemProxyStatus> Status() override {
    auto out =
        run::ExecOutput({.path = "scutil", .args = {"--proxy"}, .timeout = run::kToolDeadline});
    if (!out.status) return std::unexpected(errors::Trace(out.status.error()));
    std::erase(out.text, ' ');
    SystemProxyStatus status;
    for (const auto& marker : kProxyMarkers) {
      if (out.text.find(marker) != std::string::npos) status.State = true;
    }
    return status;
  }

 private:
  static errors::Status Done(const errors::Result<std::string>& ran) {
    if (!ran) return std::unexpected(ran.error());
    return {};
  }
};

}  // namespace

std::shared_ptr<SystemProxy> NewDarwinSystemProxy() {
  return std::make_shared<DarwinSystemProxy>();
}

}  // namespace varnix::sysproxy
