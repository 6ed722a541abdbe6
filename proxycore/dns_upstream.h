// One exchange of a DNS message with one nameserver, over the nameserver's own transport: UDP
// (over TCP when the answer comes truncated), TCP, TLS (RFC 7858) or HTTPS (RFC 8484, POST).
// A direct connection is bound off the TUN device like the core's other sockets; one through a
// node is the node's stream.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "dns_settings.h"
#include "errors/errors.h"
#include "stream.h"

namespace refcore {

using DnsDeadline = std::chrono::steady_clock::time_point;

// Sends `query` to `server` at `address` (its host, or the address found for its host name) and
// returns the answer as it came, with the query's id; nothing is checked beyond the transport's
// framing and the 64 KB a DNS message can have. Gives up at `deadline`.
varnix::errors::Result<std::string> ExchangeWith(const Nameserver& server,
                                                 const std::string& address, std::string_view query,
                                                 DnsDeadline deadline);

// The same over `stream`, a connection to the server's host and port made through a node. A
// plain nameserver is asked over it as over TCP.
varnix::errors::Result<std::string> ExchangeThrough(const Nameserver& server,
                                                    std::unique_ptr<Stream> stream,
                                                    std::string_view query, DnsDeadline deadline);

}  // namespace refcore
