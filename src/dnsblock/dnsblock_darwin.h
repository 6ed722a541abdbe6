// The macOS blocker: every network service with a default route is pointed at the block server
// with "networksetup", and a change of interface addresses seen on the kernel's routing socket
// re-applies it. The routing socket comes from an opener, so the message handling runs anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dnsblock/dnsblock.h"
#include "dnsblock/dnsblock_shared.h"
#include "os/saved_file.h"

namespace varnix::dnsblock {

// One network service as "networksetup -listnetworkserviceorder" lists it; shown by its Name.
struct NetworkType {
  std::string Name;
  std::string HardwarePort;
  std::string Device;
  bool operator==(const NetworkType&) const = default;
};

std::vector<NetworkType> ParseFromText(std::string_view text);
// The service's device carries a default route ("netstat -nr | grep <device>").
errors::Status testNetwork(const NetworkType& network);
// The listed services that have a default route, in listing order.
errors::Result<std::vector<NetworkType>> NetworkTypes();
// The lines of `text` that `keep` accepts.
std::vector<std::string> SplitFilter(std::string_view text, bool (*keep)(std::string_view line));
// The manual DNS servers of a service; empty when it has none or they cannot be read.
std::vector<std::string> getDnsInNetwork(const std::string& name);
using DnsServers = std::map<std::string, std::vector<std::string>>;
errors::Result<DnsServers> showDNS();
// Sets the servers ("empty" for none); the tool's outcome is not looked at.
void setDnsNameServer(const std::vector<std::string>& servers, const std::string& name);
errors::Status setDNS(const std::vector<std::string>& servers);

// Routing messages of the macOS kernel, as far as the blocker reads them.
namespace route {
inline constexpr std::uint8_t kVersion = 5;            // RTM_VERSION
inline constexpr std::uint8_t kNewAddress = 0xc;       // RTM_NEWADDR
inline constexpr std::uint8_t kDelAddress = 0xd;       // RTM_DELADDR
inline constexpr std::uint8_t kLinkFamily = 18;        // AF_LINK
inline constexpr int kInterfaceSlot = 4;               // RTAX_IFP
inline constexpr std::size_t kAddressHeaderSize = 20;  // struct ifa_msghdr

struct Message {
  std::uint8_t type = 0;
  // For an interface-address message: the name in its interface slot when that slot holds a
  // link-layer address.
  std::optional<std::string> link_name;
};
// Splits what one read returned into messages; messages of another version are skipped.
errors::Result<std::vector<Message>> ParseRIB(std::span<const std::uint8_t> bytes);
}  // namespace route

// Opens the kernel's routing socket (a descriptor to read messages from).
using RouteSocketOpener = std::function<errors::Result<int>()>;
errors::Result<int> OpenRoutingSocket();

class darwinDnsBlocker final : public DnsBlock,
                               public std::enable_shared_from_this<darwinDnsBlocker> {
 public:
  // Blocking off; when `saved` holds what a blocker before this one saved, that is put back.
  explicit darwinDnsBlocker(const Paths& paths);
  errors::Status Start(std::string_view tunnel) override;
  errors::Status Stop() override;
  errors::Status OnInterfaceUpdate();
  // Starts the route watcher (`WatchRoute`) as a background task for the life of the process.
  void StartWatching(RouteSocketOpener open);

 private:
  void PutBackSaved();
  errors::Status restore();
  errors::Status Keep(const DnsServers& servers);
  void processMassage(const route::Message& message);
  static void WatchRoute(std::weak_ptr<darwinDnsBlocker> blocker, const RouteSocketOpener& open);

  std::mutex lock_;
  std::optional<DnsServers> orig_;
  os::SavedSettings saved_;
};

}  // namespace varnix::dnsblock
