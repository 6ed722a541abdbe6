// One exchange of a DNS message with one nameserver, over the nameserver's own transport: UDP
// (over TCP when the answer comes truncated), TCP, TLS (RFC 7858) or HTTPS (RFC 8484, POST).
// Every connection goes directly, bound off the TUN device like the core's other sockets.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "dns_settings.h"
#include "errors/errors.h"

namespace refcore {

using DnsDeadline = std::chrono::steady_clock::time_point;

// Sends `query` to `server` at `address` (its host, or the address found for its host name) and
// returns the answer as it came, with the query's id; nothing is checked beyond the transport's
// framing and the 64 KB a DNS message can have. Gives up at `deadline`.
varnix::errors::Result<std::string> ExchangeWith(const Nameserver& server,
                                                 const std::string& address, std::string_view query,
                                                 DnsDeadline deadline);

}  // namespace refcore
