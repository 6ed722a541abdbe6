// TLS over a node's TCP connection (OpenSSL), as Trojan nodes and TLS transports use it.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "profile.h"
#include "stream.h"

namespace refcore {

class TlsStream : public Stream {
 public:
  // The handshake over `socket` for `node`: its `sni` (default: its server), `alpn` and
  // `skip-cert-verify`; the certificate is checked against the system's CAs and that name.
  static varnix::errors::Result<std::unique_ptr<TlsStream>> Connect(Socket socket,
                                                                    const Proxy& node);
  ~TlsStream() override;

  int fd() const override { return socket_.fd(); }
  varnix::errors::Result<bool> ReadSome(std::string& out, std::size_t limit) override;
  varnix::errors::Status Write(std::string_view data) override;
  bool HasBuffered() const override { return SSL_pending(ssl_) > 0; }
  // A TLS stream cannot be half-closed without ending it for many servers: nothing is sent.
  void CloseWrite() override {}

 private:
  TlsStream(Socket socket, SSL* ssl) : socket_(std::move(socket)), ssl_(ssl) {}

  Socket socket_;
  SSL* ssl_;
};

}  // namespace refcore
