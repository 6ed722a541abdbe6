/*
 * Times a request through a node: the URL's host is dialled through it, then libcurl talks to a
 * loopback socket whose bytes are relayed over that stream. MeasureDelay parses, dials and listens
 * in that order, then relays on a second thread while curl runs on the calling one. The result is
 * the dial time plus curl's time to first byte. On failure it picks the most telling of the
 * relay's error, a silent-node message and curl's error.
 */
#include "delay.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>

#include "connections.h"
#include "dialer.h"
#include "tls_stream.h"

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Result;
using varnix::errors::Status;

// How long the relay may take to end by itself once curl is done, before its stream is aborted.
constexpr std::chrono::milliseconds kRelayGrace{200};

// Drops the body but reports it all as taken; a smaller count would make curl fail the transfer
// with a write error.
size_t Discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

Result<Endpoint> TargetOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  char* port = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    curl_free(host);
    return Fail("bad test URL " + varnix::errors::Quote(url));
  }
  Endpoint target{.host = host, .port = static_cast<std::uint16_t>(std::atoi(port))};
  curl_free(host);
  curl_free(port);
  // curl keeps the brackets of an IPv6 literal: "[::1]" becomes "::1" for dialling.
  if (target.host.starts_with('[')) target.host = target.host.substr(1, target.host.size() - 2);
  return target;
}

// A GET of `url` sent to the bridge listening on loopback at `bridge_port` instead of the URL's
// host; the time to the answer's head.
Result<double> FirstByteOver(std::uint16_t bridge_port, const Endpoint& target,
                             const std::string& url, std::chrono::milliseconds timeout) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("curl init failed");
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");  // no proxy, not even one the environment names
  std::string host =
      target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to(
      curl_slist_append(nullptr,
                        fmt::format("{}:{}:127.0.0.1:{}", host, target.port, bridge_port).c_str()),
      curl_slist_free_all);
  curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  if (const char* ca_file = TrustedCaFile()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file);
  if (CURLcode rc = curl_easy_perform(handle); rc != CURLE_OK) return Fail(curl_easy_strerror(rc));
  double first_byte = 0;
  // Seconds since the transfer began, including any TLS handshake made through the node but not
  // the dial, which came earlier.
  curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME, &first_byte);
  return first_byte;
}

// A listener on a free loopback port for the one connection curl makes.
Result<std::pair<Socket, std::uint16_t>> BridgeListener() {
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  // Port 0 lets the kernel choose, and getsockname writes its choice back into address. Listening
  // starts before curl does, so its connection can queue until the relay thread accepts it.
  if (::bind(listener.fd(), raw, size) != 0 || ::listen(listener.fd(), 1) != 0 ||
      ::getsockname(listener.fd(), raw, &size) != 0) {
    return Fail(std::string("delay test: ") + std::strerror(errno));
  }
  return std::pair{std::move(listener), ntohs(address.sin_port)};
}

// Relays curl's connection, once it comes, through the node.
Status RelayOne(const Socket& listener, Stream& node_stream, ConnectionInfo info,
                ConnectionTable& table, std::chrono::milliseconds timeout) {
  pollfd wait{.fd = listener.fd(), .events = POLLIN};
  // No client in time is not an error here: curl's own result then explains the failure.
  if (::poll(&wait, 1, static_cast<int>(timeout.count())) != 1) return {};
  Socket client(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  if (client.fd() < 0) return {};
  return table.Relay(std::move(info), client.fd(), node_stream, {}, {});
}

}  // namespace

Result<int> MeasureDelay(const Proxy& node, const std::string& url,
                         std::chrono::milliseconds timeout) {
  auto target = TargetOf(url);
  if (!target) return std::unexpected(target.error());
  auto start = std::chrono::steady_clock::now();
  auto stream = Dial(node, *target);
  if (!stream) return std::unexpected(stream.error());
  auto dialled = std::chrono::steady_clock::now() - start;
  if (dialled >= timeout) return Fail("timed out dialling through " + node.name);
  // curl speaks HTTP(S) to a bridge on loopback that relays it through the node, as a client of
  // the mixed port would be.
  auto bridge = BridgeListener();
  if (!bridge) return std::unexpected(bridge.error());
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - dialled);
  // Private to this test, so its download total counts this one relay alone.
  ConnectionTable relay_table;
  auto relayed = std::async(std::launch::async, [&] {
    return RelayOne(bridge->first, **stream,
                    {.host = target->host, .port = target->port, .chains = {node.name}},
                    relay_table, left);
  });
  auto first_byte = FirstByteOver(bridge->second, *target, url, left);
  // The node's own failure (it closed on us, say) says more than curl's; one that never answers
  // is cut off.
  bool ended = relayed.wait_for(kRelayGrace) == std::future_status::ready;
  // Has to come before get(), which would otherwise wait for as long as a silent node keeps the
  // relay open.
  if (!ended) (*stream)->Abort();
  auto relay_status = relayed.get();
  if (!first_byte) {
    if (ended && !relay_status) return std::unexpected(relay_status.error());
    if (relay_table.Snapshot()["downloadTotal"] == 0) return Fail(NoAnswer(node, timeout));
    return std::unexpected(first_byte.error());
  }
  // A dial of 0.120 s and a first byte at 0.0807 s give 200.7 ms, rounded to 201. Anything that
  // rounds to 0 is reported as 1.
  auto total = std::chrono::duration<double>(dialled).count() + *first_byte;
  return std::max(1, static_cast<int>(total * 1000 + 0.5));
}

}  // namespace refcore
