// TLS over a node's TCP connection (OpenSSL), as Trojan nodes and TLS transports use it.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "profile.h"
#include "stream.h"

namespace refcore {

// The CA bundle named by REFCORE_CA_FILE in the core's environment (never a profile's), trusted
// instead of the system's by the delay test and by DNS over TLS and HTTPS, so that tests can
// bring servers of their own; null when unset.
const char* TrustedCaFile();

struct TlsOptions {
  const char* ca_file = nullptr;  // PEM bundle trusted instead of the system's CAs
  std::chrono::milliseconds timeout = kDialTimeout;  // for the handshake
  std::string errors_start;  // what its errors start with; empty: `proxy "NAME": `
};

class TlsStream : public Stream {
 public:
  // The handshake over `socket` for `node`: its `sni` (default: its server), `alpn` and
  // `skip-cert-verify`; the certificate is checked against the system's CAs and that name (an
  // IP address: against the certificate's addresses).
  static varnix::errors::Result<std::unique_ptr<TlsStream>> Connect(Socket socket,
                                                                    const Proxy& node,
                                                                    TlsOptions options = {});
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
