// The address form SOCKS5 made common and Shadowsocks, Trojan and VLESS-style protocols reuse:
// a type byte (1 IPv4, 3 name, 4 IPv6), the address, and the port in network order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stream.h"

namespace refcore {

// Fails (nothing) only for a name longer than 255 bytes.
std::optional<std::string> EncodeSocksAddress(const Endpoint& endpoint);

// The same address as VLESS and VMess requests carry it: the port first, then the type (1 IPv4,
// 2 name, 3 IPv6) and the address.
std::optional<std::string> EncodePortFirstAddress(const Endpoint& endpoint);

struct DecodedAddress {
  Endpoint endpoint;
  std::size_t size = 0;  // bytes the address took
};
// The address at the start of `data`; nothing when it is malformed or cut short.
std::optional<DecodedAddress> DecodeSocksAddress(std::string_view data);

}  // namespace refcore
