/*
 * Converts between an Endpoint and the bytes that name it inside a proxy request. Encoding tries
 * the host as an IPv4 literal, then IPv6, and otherwise sends it as a name, unresolved. The
 * port-first form is rearranged from the SOCKS form, so both accept the same hosts. Decoding also
 * reports how many bytes it used, so a caller can find what follows the address.
 */
#include "socks_address.h"

#include <arpa/inet.h>

namespace refcore {

std::optional<std::string> EncodeSocksAddress(const Endpoint& endpoint) {
  std::string out;
  unsigned char raw[16];
  if (::inet_pton(AF_INET, endpoint.host.c_str(), raw) == 1) {
    out = '\x01' + std::string(reinterpret_cast<char*>(raw), 4);
  } else if (::inet_pton(AF_INET6, endpoint.host.c_str(), raw) == 1) {
    out = '\x04' + std::string(reinterpret_cast<char*>(raw), 16);
  } else {
    // The length has to fit in one byte; an empty name is refused here and by the decoder alike.
    if (endpoint.host.empty() || endpoint.host.size() > 255) return std::nullopt;
    out = '\x03' + std::string(1, static_cast<char>(endpoint.host.size())) + endpoint.host;
  }
  out += static_cast<char>(endpoint.port >> 8);
  out += static_cast<char>(endpoint.port & 0xff);
  return out;
}

std::optional<std::string> EncodePortFirstAddress(const Endpoint& endpoint) {
  auto socks = EncodeSocksAddress(endpoint);
  if (!socks) return std::nullopt;
  char type = (*socks)[0] == 1 ? 1 : (*socks)[0] == 3 ? 2 : 3;
  return socks->substr(socks->size() - 2) + type + socks->substr(1, socks->size() - 3);
}

std::optional<DecodedAddress> DecodeSocksAddress(std::string_view data) {
  if (data.empty()) return std::nullopt;
  DecodedAddress out;
  std::size_t host_size = 0;
  std::size_t start = 1;
  switch (data[0]) {
    case 1:
      host_size = 4;
      break;
    case 4:
      host_size = 16;
      break;
    case 3:
      if (data.size() < 2) return std::nullopt;
      host_size = static_cast<std::uint8_t>(data[1]);
      start = 2;
      if (host_size == 0) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  // Type, any length byte, host and port: the name "abc" takes 2 + 3 + 2 = 7 bytes.
  out.size = start + host_size + 2;
  if (data.size() < out.size) return std::nullopt;
  auto host = data.substr(start, host_size);
  if (data[0] == 3) {
    out.endpoint.host = std::string(host);
  } else {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(data[0] == 1 ? AF_INET : AF_INET6, host.data(), text, sizeof text);
    out.endpoint.host = text;
  }
  out.endpoint.port =
      static_cast<std::uint16_t>(static_cast<std::uint8_t>(data[out.size - 2]) << 8 |
                                 static_cast<std::uint8_t>(data[out.size - 1]));
  return out;
}

}  // namespace refcore
