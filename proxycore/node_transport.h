// The transports under VLESS and VMess nodes: TCP to the node's server, TLS over it with
// "tls: true" (servername, skip-cert-verify, alpn as for any TLS node), and a WebSocket over that
// with "network: ws" ("ws-opts": path, headers; Host defaults to the servername or server).
#pragma once

#include <memory>

#include "errors/errors.h"
#include "profile.h"
#include "stream.h"

namespace refcore {

// The keys every VLESS and VMess node needs, checked when the profile loads: server and port,
// the user's uuid, and the transport's.
varnix::errors::Status CheckUserNode(const Proxy& node);

// A stream to the node's server over its transport, ready for the protocol's request; a
// "network" other than "tcp" and "ws" fails, naming it.
varnix::errors::Result<std::unique_ptr<Stream>> OpenTransport(const Proxy& node);

}  // namespace refcore
