// A datagram as Trojan carries it inside its stream: the peer's address (socks_address.h), the
// payload's two-byte length, CRLF, and the payload.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "stream.h"

namespace refcore {

// Nothing for a payload over 64 KB or an address that cannot be encoded.
std::optional<std::string> EncodeTrojanFrame(const Datagram& datagram);

struct DecodedFrame {
  Datagram datagram;
  std::size_t size = 0;  // bytes the frame took
};
// The frame at the start of `data`: nothing until all of it is there, an error when what is
// there cannot start a frame.
varnix::errors::Result<std::optional<DecodedFrame>> DecodeTrojanFrame(std::string_view data);

}  // namespace refcore
