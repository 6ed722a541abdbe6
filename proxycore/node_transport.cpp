/*
 * Vets the settings of a node that has a uuid, then builds the byte stream to its server in
 * layers: a socket, TLS over it when the node asks for that, and a WebSocket over whichever stream
 * resulted. Each layer takes ownership of the one beneath, so the caller ends up holding a single
 * stream. Dialling does not check the path and headers again, so it relies on CheckUserNode having
 * passed the node first.
 */
#include "node_transport.h"

#include "outbounds.h"
#include "tls_stream.h"
#include "uuid.h"
#include "websocket_stream.h"

namespace refcore {

using varnix::errors::Fail;
using varnix::errors::Quote;
using varnix::errors::Result;
using varnix::errors::Status;

namespace {

// Text that goes into the WebSocket request as it is: no line breaks, no spaces in the path.
bool FitsRequest(std::string_view text, bool spaces_allowed) {
  // Empty text passes, so a caller that needs something there has to test for it separately.
  return text.find_first_of(spaces_allowed ? "\r\n" : "\r\n \t") == std::string_view::npos;
}

}  // namespace

Status CheckUserNode(const Proxy& node) {
  if (auto ok = CheckServer(node); !ok) return ok;
  if (node.uuid.empty()) return Fail("proxy " + Quote(node.name) + ": needs a uuid");
  if (!UuidBytes(node.uuid)) {
    return Fail("proxy " + Quote(node.name) + ": uuid " + Quote(node.uuid) + " is not a UUID");
  }
  if (!node.ws_path.empty() &&
      (!node.ws_path.starts_with('/') || !FitsRequest(node.ws_path, false))) {
    return Fail("proxy " + Quote(node.name) + ": ws-opts path " + Quote(node.ws_path) +
                " is not a path");
  }
  // A value may hold spaces but a name may not, nor a colon: a name "A:B" would be read at the far
  // end as header "A" with a value starting "B".
  for (const auto& [name, value] : node.ws_headers) {
    if (name.empty() || !FitsRequest(name, false) || name.find(':') != std::string::npos ||
        !FitsRequest(value, true)) {
      return Fail("proxy " + Quote(node.name) + ": ws-opts header " + Quote(name) +
                  " is malformed");
    }
  }
  return {};
}

Result<std::unique_ptr<Stream>> OpenTransport(const Proxy& node) {
  // Like a type this core lacks, a transport it lacks fails only when dialled.
  if (!node.network.empty() && node.network != "tcp" && node.network != "ws") {
    return Fail("proxy " + Quote(node.name) + ": network " + Quote(node.network) +
                " is not supported by this core");
  }
  auto socket = ConnectToServer(node);
  if (!socket) return std::unexpected(socket.error());
  std::unique_ptr<Stream> stream;
  if (node.tls) {
    auto tls = TlsStream::Connect(std::move(*socket), node);
    if (!tls) return std::unexpected(tls.error());
    stream = std::move(*tls);
  } else {
    stream = std::make_unique<SocketStream>(std::move(*socket));
  }
  if (node.network != "ws") return stream;
  // Set before the stream is moved into Connect, so that the wait for the server's upgrade answer
  // is bounded.
  SetReadTimeout(stream->fd(), kDialTimeout);
  auto ws = WebSocketStream::Connect(std::move(stream),
                                     {.path = node.ws_path.empty() ? "/" : node.ws_path,
                                      .host = node.sni.empty() ? node.server : node.sni,
                                      .headers = node.ws_headers});
  if (!ws) return Fail("proxy " + Quote(node.name) + ": " + ws.error().Text());
  SetReadTimeout((*ws)->fd(), std::chrono::milliseconds(0));
  return ws;
}

}  // namespace refcore
