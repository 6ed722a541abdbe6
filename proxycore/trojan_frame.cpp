/*
 * Packs datagrams for a Trojan stream and cuts them out again. The decoder works on a buffer that
 * may end in mid-frame, so an empty result means "wait for more bytes" and stays apart from an
 * error. A decoded frame carries its full size, which tells the caller where the next one starts.
 */
#include "trojan_frame.h"

#include "socks_address.h"

namespace refcore {

using varnix::errors::Fail;

std::optional<std::string> EncodeTrojanFrame(const Datagram& datagram) {
  auto address = EncodeSocksAddress(datagram.peer);
  if (!address || datagram.payload.size() > 0xffff) return std::nullopt;
  return *address + BigEndian(datagram.payload.size(), 2) + "\r\n" + datagram.payload;
}

varnix::errors::Result<std::optional<DecodedFrame>> DecodeTrojanFrame(std::string_view data) {
  if (data.size() < 2) return std::nullopt;
  // The address's length shows in its first two bytes (a name's length is the second).
  auto type = static_cast<std::uint8_t>(data[0]);
  // Type byte, address and two port bytes: 1+4+2 for IPv4, 1+16+2 for IPv6. A name adds its length
  // byte, so 11 characters give 4 + 11 = 15. An empty name gives 4 and an unknown type 0, both
  // refused below.
  std::size_t address_size = type == 1   ? 7
                             : type == 4 ? 19
                             : type == 3 ? 4 + static_cast<std::uint8_t>(data[1])
                                         : 0;
  if (address_size == 0 || address_size == 4) {
    return Fail("trojan: a datagram with a malformed address");
  }
  // The 4 is the length field and the CRLF, which must be there before either is read.
  if (data.size() < address_size + 4) return std::nullopt;
  std::size_t size = static_cast<std::uint8_t>(data[address_size]) << 8 |
                     static_cast<std::uint8_t>(data[address_size + 1]);
  if (data.substr(address_size + 2, 2) != "\r\n") {
    return Fail("trojan: a datagram without its CRLF");
  }
  if (data.size() < address_size + 4 + size) return std::nullopt;
  auto from = DecodeSocksAddress(data);
  if (!from) return Fail("trojan: a datagram with a malformed address");
  return DecodedFrame{.datagram = {.peer = from->endpoint,
                                   .payload = std::string(data.substr(address_size + 4, size))},
                      .size = address_size + 4 + size};
}

}  // namespace refcore
