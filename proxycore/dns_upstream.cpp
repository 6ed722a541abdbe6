/*
 * Carries one DNS query to one nameserver and hands back the raw answer bytes. ExchangeWith
 * reaches the server by address and picks the transport from the server's kind, while
 * ExchangeThrough runs over a stream that is already connected. TCP and TLS meet in OverStream,
 * which frames the message the same way over either one; HTTPS is left to curl. A single absolute
 * deadline is passed down through all the steps, and Left measures what remains of it at each
 * wait, so a slow step leaves less time for the next. Failures come back as errors that the two
 * entry points prefix with the server's text.
 */
#include "dns_upstream.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "dns_wire.h"
#include "egress.h"
#include "sockets.h"
#include "stream.h"
#include "stream_bridge.h"
#include "tls_stream.h"

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Result;
using varnix::errors::Status;

using Clock = std::chrono::steady_clock;

// Clamped at zero because the value goes to poll, where a negative timeout would mean waiting
// forever. The cast drops fractions, so 0.9 ms left already counts as 0.
std::chrono::milliseconds Left(DnsDeadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// Waits for the datagram that carries the query's id; others (late answers to earlier queries)
// are passed over.
Result<std::string> OverUdp(const std::string& address, std::uint16_t port, std::string_view query,
                            DnsDeadline deadline) {
  auto socket = ConnectUdp(address, port);
  if (!socket) return std::unexpected(socket.error());
  if (::send(socket->fd(), query.data(), query.size(), 0) < 0) {
    return Fail(std::string("send: ") + std::strerror(errno));
  }
  // Sized for the largest message so that recv does not cut a datagram short. It keeps that size
  // while other datagrams are skipped and shrinks only once the right one is in.
  std::string answer(kMaxDnsMessage, '\0');
  for (;;) {
    pollfd wait{.fd = socket->fd(), .events = POLLIN};
    int ready = ::poll(&wait, 1, static_cast<int>(Left(deadline).count()));
    if (ready == 0) return Fail("i/o timeout");
    // A failed poll is given the same -1 as a failed recv, so both share the errno handling below.
    // An interrupted call goes round again with the time left measured anew, so signals cannot
    // stretch the deadline.
    ssize_t n = ready < 0 ? -1 : ::recv(socket->fd(), answer.data(), answer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("read: ") + std::strerror(errno));
    // A datagram under two bytes has no id to compare and is skipped like one with a foreign id.
    if (n >= 2 && answer.compare(0, 2, query.substr(0, 2)) == 0) {
      answer.resize(static_cast<std::size_t>(n));
      return answer;
    }
  }
}

// Exactly `size` bytes, or an error once the deadline has passed.
Result<std::string> ReadBefore(Stream& stream, std::size_t size, DnsDeadline deadline) {
  std::string out;
  while (out.size() < size) {
    if (Left(deadline).count() == 0) return Fail("i/o timeout");
    // Left is measured again here and may have reached zero since the check above, hence the floor
    // of 1 ms. Each pass sets the timeout anew, so a server that trickles bytes cannot win a full
    // wait for each of them.
    SetReadTimeout(stream.fd(), std::max(Left(deadline), std::chrono::milliseconds(1)));
    auto more = stream.ReadSome(out, size - out.size());
    // A read that fails once the time is up is reported as a timeout, whatever error the stream
    // gave.
    if (!more && Left(deadline).count() == 0) return Fail("i/o timeout");
    if (!more) return std::unexpected(more.error());
    if (!*more) return Fail("read: connection closed");
  }
  return out;
}

// One message each way, each after its length (RFC 1035, 4.2.2).
Result<std::string> OverStream(Stream& stream, std::string_view query, DnsDeadline deadline) {
  // The two-byte length holds only because both entry points refuse a query above kMaxDnsMessage
  // before coming here.
  if (auto sent = stream.Write(BigEndian(query.size(), 2) + std::string(query)); !sent) {
    return std::unexpected(sent.error());
  }
  auto length = ReadBefore(stream, 2, deadline);
  if (!length) return std::unexpected(length.error());
  // The casts keep bytes of 0x80 and above from being sign-extended. Length bytes 01 2C ask for 1
  // * 256 + 44 = 300 bytes; 00 00 yields an empty answer without another read.
  return ReadBefore(
      stream,
      static_cast<std::uint8_t>((*length)[0]) << 8 | static_cast<std::uint8_t>((*length)[1]),
      deadline);
}

// TLS with the server over `socket`, its certificate checked against its host.
Result<std::unique_ptr<TlsStream>> TlsWith(const Nameserver& server, Socket socket,
                                           DnsDeadline deadline) {
  return TlsStream::Connect(std::move(socket), {.name = server.text, .server = server.host},
                            {.ca_file = TrustedCaFile(),
                             .timeout = std::max(Left(deadline), std::chrono::milliseconds(1)),
                             .errors_start = "TLS: "});
}

// Over TCP, or TLS over it, to the server at `address`.
Result<std::string> OverConnection(const Nameserver& server, const std::string& address,
                                   std::string_view query, DnsDeadline deadline) {
  // Connecting, the TLS handshake and the exchange draw on the same deadline, each getting what
  // the step before has left.
  auto socket = ConnectTcp(address, server.port, Left(deadline));
  if (!socket) return std::unexpected(socket.error());
  if (server.kind != Nameserver::Kind::kTls) {
    SocketStream stream(std::move(*socket));
    return OverStream(stream, query, deadline);
  }
  auto tls = TlsWith(server, std::move(*socket), deadline);
  if (!tls) return std::unexpected(tls.error());
  return OverStream(**tls, query, deadline);
}

// curl's sockets are the core's own too: bound off the TUN device.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd >= 0) KeepOffTun(fd, &address->addr);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Keeps at most one DNS message of the answer; a longer one ends the transfer.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  auto& body = *static_cast<std::string*>(out);
  // Returning less than was offered makes curl stop with CURLE_WRITE_ERROR, which OverHttps turns
  // into its message about the size.
  if (body.size() + size * count > kMaxDnsMessage) return 0;
  body.append(data, size * count);
  return size * count;
}

// A POST of the query with id 0 (RFC 8484, 4.1), to the server's host found at `address`, or
// through `bridge` where one is given.
Result<std::string> OverHttps(const Nameserver& server, const std::string& address,
                              std::string_view query, DnsDeadline deadline,
                              const StreamBridge* bridge = nullptr) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("curl init failed");
  bool v6 = server.host.find(':') != std::string::npos;
  auto host = v6 ? "[" + server.host + "]" : server.host;
  auto url = fmt::format("https://{}:{}{}", host, server.port, server.path);
  auto body = WithDnsId(std::string(query), 0);
  std::string answer;
  // curl_slist_append copies each string, so the temporaries may go; the list itself must outlive
  // the transfer, which the returned owner sees to.
  auto list = [](std::initializer_list<std::string> items) {
    curl_slist* out = nullptr;
    for (const auto& item : items) out = curl_slist_append(out, item.c_str());
    return std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>(out, curl_slist_free_all);
  };
  auto headers = list({"Content-Type: application/dns-message", "Accept: application/dns-message"});
  // Pins host and port to the address already found, so curl looks up no name itself, while the
  // URL keeps the host for the certificate check and the Host header.
  auto resolve =
      list({fmt::format("{}:{}:{}", host, server.port,
                        address.find(':') != std::string::npos ? "[" + address + "]" : address)});
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  // curl keeps only the pointer, so body must live until the transfer ends. The size is given
  // explicitly because the message holds zero bytes, starting with its id, and would otherwise be
  // measured as a C string.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  // At least 1 ms, since curl takes 0 as no timeout at all.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                   std::max(1L, static_cast<long>(Left(deadline).count())));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");  // no proxy, not even one the environment names
  if (bridge) {
    // curl connects to the bridge's abstract socket instead of the network, so OpenSocket is not
    // needed, and still speaks TLS to the server's host through it.
    curl_easy_setopt(handle, CURLOPT_ABSTRACT_UNIX_SOCKET, bridge->name().c_str());
  } else {
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  }
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
  if (const char* ca_file = TrustedCaFile()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file);
  if (CURLcode rc = curl_easy_perform(handle); rc != CURLE_OK) {
    return Fail(rc == CURLE_WRITE_ERROR ? "answer larger than 64 KB" : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return Fail(fmt::format("HTTP status {}", status));
  // The request went out with id 0, so the caller's own id is put back: query bytes 12 34 give
  // 0x1234.
  std::uint16_t id = query.size() >= 2 ? static_cast<std::uint8_t>(query[0]) << 8 |
                                             static_cast<std::uint8_t>(query[1])
                                       : 0;
  return WithDnsId(std::move(answer), id);
}

// Tests the TC flag in the third byte, the same bit that ReadDnsMessage reads as 0x0200 of the
// flags.
bool Truncated(std::string_view answer) {
  return answer.size() >= 3 && (static_cast<std::uint8_t>(answer[2]) & 0x02) != 0;
}

}  // namespace

// The caller finds the address beforehand; server.host serves for the URL and the certificate
// check.
Result<std::string> ExchangeWith(const Nameserver& server, const std::string& address,
                                 std::string_view query, DnsDeadline deadline) {
  if (query.size() > kMaxDnsMessage) return Fail("dns: query too large");
  Result<std::string> answer = Fail("dns: no transport");
  switch (server.kind) {
    case Nameserver::Kind::kUdp:
      answer = OverUdp(address, server.port, query, deadline);
      // A truncated answer is asked again over TCP, as resolvers do (RFC 7766).
      if (answer && Truncated(*answer)) {
        // The retry has only what remains of the deadline, and its outcome replaces the truncated
        // answer, even when it is an error.
        answer = OverConnection({.kind = Nameserver::Kind::kTcp,
                                 .host = server.host,
                                 .port = server.port,
                                 .text = server.text},
                                address, query, deadline);
      }
      break;
    case Nameserver::Kind::kTcp:
    case Nameserver::Kind::kTls:
      answer = OverConnection(server, address, query, deadline);
      break;
    case Nameserver::Kind::kHttps:
      answer = OverHttps(server, address, query, deadline);
      break;
  }
  if (!answer) return Fail(server.text + ": " + answer.error().Text());
  return answer;
}

// Takes the stream over: it is used directly for a plain nameserver and handed to a StreamBridge
// for TLS and HTTPS, which need a socket to work on. The bridge lives to the end of the if chain,
// so it outlasts the exchange made through it.
Result<std::string> ExchangeThrough(const Nameserver& server, std::unique_ptr<Stream> stream,
                                    std::string_view query, DnsDeadline deadline) {
  if (query.size() > kMaxDnsMessage) return Fail("dns: query too large");
  Result<std::string> answer = Fail("dns: no transport");
  if (server.kind == Nameserver::Kind::kUdp || server.kind == Nameserver::Kind::kTcp) {
    answer = OverStream(*stream, query, deadline);
  } else if (auto bridge = StreamBridge::Open(std::move(stream)); !bridge) {
    answer = std::unexpected(bridge.error());
  } else if (server.kind == Nameserver::Kind::kHttps) {
    // The address only fills curl's resolve entry; the connection goes to the bridge.
    answer = OverHttps(server, "127.0.0.1", query, deadline, bridge->get());
  } else if (auto socket = (*bridge)->Connect(); !socket) {
    answer = std::unexpected(socket.error());
  } else {
    auto tls = TlsWith(server, std::move(*socket), deadline);
    answer = tls ? OverStream(**tls, query, deadline) : std::unexpected(tls.error());
  }
  if (!answer) return Fail(server.text + ": " + answer.error().Text());
  return answer;
}

}  // namespace refcore
