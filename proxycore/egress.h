// Keeps the core's own connections off its TUN device: while the device carries the machine's
// routes, each outgoing socket of the core is bound (SO_BINDTODEVICE) to the interface its
// destination would use without the device, so nothing the core sends loops back into it.
// Nothing here outlives the process: routes through the device go with the device.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace refcore {

// Names the device to keep off (empty: none, the sockets are left alone).
void SetAvoidedDevice(std::string device);

// Binds `fd`, about to connect to `address` (IPv4 or IPv6), as above. Loopback destinations are
// left alone; so is a socket when no route outside the device exists.
void KeepOffTun(int fd, const sockaddr* address);

// The interface of the most specific route in `proc_net_route` (the text of /proc/net/route)
// whose interface is not `avoided` and that covers `destination` (host byte order).
std::optional<std::string> EgressFor(std::string_view proc_net_route, std::uint32_t destination,
                                     std::string_view avoided);
// The same for IPv6, from the text of /proc/net/ipv6_route; unreachable routes do not count.
std::optional<std::string> EgressFor6(std::string_view proc_net_ipv6_route,
                                      const std::array<std::uint8_t, 16>& destination,
                                      std::string_view avoided);

}  // namespace refcore
