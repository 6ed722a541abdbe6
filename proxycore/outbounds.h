// The outbound of each node type, each defined in its own file; dialer.cpp lists them.
#pragma once

#include "dialer.h"

namespace refcore {

extern const Outbound kDirectOutbound;
extern const Outbound kRejectOutbound;
extern const Outbound kSocks5Outbound;
extern const Outbound kHttpOutbound;
extern const Outbound kShadowsocksOutbound;
extern const Outbound kTrojanOutbound;
extern const Outbound kVlessOutbound;
extern const Outbound kVmessOutbound;

// Shared by the outbounds: a node's "server"/"port" must be there.
varnix::errors::Status CheckServer(const Proxy& node);
// A TCP connection to the node's server, with the error naming the node.
varnix::errors::Result<Socket> ConnectToServer(const Proxy& node);

}  // namespace refcore
