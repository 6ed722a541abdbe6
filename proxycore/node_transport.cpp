#include "node_transport.h"

#include "outbounds.h"
#include "tls_stream.h"
#include "uuid.h"

namespace refcore {

using varnix::errors::Fail;
using varnix::errors::Quote;
using varnix::errors::Result;
using varnix::errors::Status;

Status CheckUserNode(const Proxy& node) {
  if (auto ok = CheckServer(node); !ok) return ok;
  if (node.uuid.empty()) return Fail("proxy " + Quote(node.name) + ": needs a uuid");
  if (!UuidBytes(node.uuid)) {
    return Fail("proxy " + Quote(node.name) + ": uuid " + Quote(node.uuid) + " is not a UUID");
  }
  return {};
}

Result<std::unique_ptr<Stream>> OpenTransport(const Proxy& node) {
  auto socket = ConnectToServer(node);
  if (!socket) return std::unexpected(socket.error());
  if (!node.tls) return std::make_unique<SocketStream>(std::move(*socket));
  auto tls = TlsStream::Connect(std::move(*socket), node);
  if (!tls) return std::unexpected(tls.error());
  return std::move(*tls);
}

}  // namespace refcore
