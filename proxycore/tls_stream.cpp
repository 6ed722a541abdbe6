#include "tls_stream.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace refcore {

using varnix::errors::Fail;
using varnix::errors::Quote;
using varnix::errors::Result;
using varnix::errors::Status;

namespace {

std::string TlsError(const std::string& what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return what + ": " + text;
}

// ALPN's wire form: each protocol name after its length.
std::string AlpnList(const std::vector<std::string>& protocols) {
  std::string out;
  for (const auto& name : protocols) {
    if (name.empty() || name.size() > 255) continue;
    out += static_cast<char>(name.size());
    out += name;
  }
  return out;
}

// A client context: trusting the system's CAs, the CAs of `ca_file`, or (neither) none.
SSL_CTX* NewContext(bool with_system_cas, const std::string& ca_file = "") {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) return nullptr;
  // A record that carries no data (a session ticket, say) must not keep a read waiting for data:
  // the relay reads only when polling said the socket is readable.
  SSL_CTX_clear_mode(context, SSL_MODE_AUTO_RETRY);
  // An idle connection keeps no record buffers.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  if (!ca_file.empty()) {
    SSL_CTX_load_verify_locations(context, ca_file.c_str(), nullptr);
  } else if (with_system_cas) {
    SSL_CTX_set_default_verify_paths(context);
  }
  return context;
}

// The context every connection is made from (shared: it holds the CAs), one for nodes whose
// certificate is checked against the system's CAs, one per CA file asked for instead, and one for
// those that skip the check; made when first needed.
SSL_CTX* ClientContext(bool checks_certificate, const char* ca_file) {
  if (checks_certificate && ca_file != nullptr) {
    static std::mutex mutex;
    static std::map<std::string, SSL_CTX*> by_file;
    std::lock_guard lock(mutex);
    auto& context = by_file[ca_file];
    if (!context) context = NewContext(false, ca_file);
    return context;
  }
  if (checks_certificate) {
    static SSL_CTX* const checking = NewContext(true);
    return checking;
  }
  static SSL_CTX* const trusting = NewContext(false);
  return trusting;
}

}  // namespace

const char* TrustedCaFile() {
  static const char* file = std::getenv("REFCORE_CA_FILE");
  return file != nullptr && *file != '\0' ? file : nullptr;
}

Result<std::unique_ptr<TlsStream>> TlsStream::Connect(Socket socket, const Proxy& node,
                                                      TlsOptions options) {
  const std::string& name = node.sni.empty() ? node.server : node.sni;
  SSL_CTX* context = ClientContext(!node.skip_cert_verify, options.ca_file);
  if (!context) return Fail(TlsError("tls"));
  SSL* ssl = SSL_new(context);
  std::unique_ptr<TlsStream> stream(new TlsStream(std::move(socket), ssl));
  if (!ssl) return Fail(TlsError("tls"));
  SSL_set_fd(ssl, stream->fd());
  // An address is no server name (RFC 6066, 3): it is neither sent nor checked as one.
  bool address = IsIpLiteral(name);
  if (!address) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!node.skip_cert_verify) {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    if (address) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
      SSL_set1_host(ssl, name.c_str());
    }
  }
  if (auto alpn = AlpnList(node.alpn); !alpn.empty()) {
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned>(alpn.size()));
  }
  SetReadTimeout(stream->fd(), options.timeout);
  auto who =
      options.errors_start.empty() ? "proxy " + Quote(node.name) + ": " : options.errors_start;
  if (SSL_connect(ssl) != 1) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return Fail(who + "certificate of " + Quote(name) +
                  " not trusted: " + X509_verify_cert_error_string(verify));
    }
    return Fail(TlsError(who + "TLS handshake failed"));
  }
  SetReadTimeout(stream->fd(), std::chrono::milliseconds(0));
  return stream;
}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
}

Result<bool> TlsStream::ReadSome(std::string& out, std::size_t limit) {
  std::size_t start = out.size();
  out.resize(start + limit);
  std::size_t got = 0;
  int ok = SSL_read_ex(ssl_, out.data() + start, limit, &got);
  out.resize(start + got);
  if (ok == 1) return true;
  int error = SSL_get_error(ssl_, 0);
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_READ) {
    // Nothing for the caller yet. When no record is partly read either (the read met one without
    // data, such as a session ticket), the record buffer goes, as it would after data.
    SSL_free_buffers(ssl_);
    return true;
  }
  // Servers often end without a close_notify; the end of the connection ends the stream.
  if (error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL) return false;
  return Fail("tls read failed");
}

Status TlsStream::Write(std::string_view data) {
  while (!data.empty()) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, data.data(), data.size(), &written) != 1) {
      return Fail(TlsError("tls write failed"));
    }
    data.remove_prefix(written);
  }
  return {};
}

}  // namespace refcore
