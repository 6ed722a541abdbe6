// Linux: the kernel's socket tables (/proc/net/tcp and tcp6) list each listener's local address
// and owner. Listeners on 127.0.0.1, on any IPv4 address, on any IPv6 address (which takes IPv4
// too unless it is IPv6-only, which the tables do not say) and on ::ffff:127.0.0.1 all take
// connections to 127.0.0.1.
#include <array>
#include <string_view>

#include "os/listener_owner.h"
#include "os/socket_table_linux.h"

namespace varnix::os {
namespace {

constexpr std::string_view kListen = "0A";
// Addresses as the tables write them: 32-bit words in the machine's order, in hexadecimal.
constexpr std::array<std::string_view, 4> kReachingLoopback = {
    "0100007F", "00000000", "00000000000000000000000000000000", "0000000000000000FFFF00000100007F"};

// Folds one table into `owner`.
void Scan(const char* table, std::uint16_t port, uid_t user, ListenerOwner& owner) {
  ForEachSocketRow(table, [&](const SocketRow& row) {
    bool reaches = false;
    for (auto candidate : kReachingLoopback) reaches = reaches || row.local_address == candidate;
    if (row.state != kListen || row.local_port != port || !reaches) return true;
    if (row.uid != user) {
      owner = ListenerOwner::kAnotherUser;
    } else if (owner == ListenerOwner::kNobody) {
      owner = ListenerOwner::kThisUser;
    }
    return true;
  });
}

}  // namespace

ListenerOwner LoopbackListenerOwner(std::uint16_t port, uid_t user) {
  auto owner = ListenerOwner::kNobody;
  Scan("/proc/net/tcp", port, user, owner);
  Scan("/proc/net/tcp6", port, user, owner);
  return owner;
}

}  // namespace varnix::os
