#include "delay.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>

#include "egress.h"

namespace refcore {
namespace {

size_t Discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// The libcurl proxy address of a node; empty for a direct request.
std::string ProxyUrl(const Proxy& node) {
  std::string scheme = node.type == "socks5" ? "socks5h://" : "http://";
  std::string host =
      node.server.find(':') != std::string::npos ? "[" + node.server + "]" : node.server;
  return scheme + host + ":" + std::to_string(node.port);
}

// The test's own connections stay off the TUN device, like every connection of the core.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd >= 0) KeepOffTun(fd, &address->addr);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// The CA bundle the test trusts instead of the system's, for a test world of one's own; set in the
// environment the core was started with (the daemon's), never by a profile or a caller.
const char* TestCaFile() {
  static const char* file = std::getenv("REFCORE_CA_FILE");
  return file != nullptr && *file != '\0' ? file : nullptr;
}

}  // namespace

varnix::errors::Result<int> MeasureDelay(const Proxy& node, const std::string& url,
                                         std::chrono::milliseconds timeout) {
  if (node.type != "direct" && node.type != "socks5" && node.type != "http") {
    return varnix::errors::Fail("proxy type " + varnix::errors::Quote(node.type) +
                                " cannot be tested");
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return varnix::errors::Fail("curl init failed");
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  if (const char* ca_file = TestCaFile()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file);
  // An empty proxy means none at all, not even one named by the environment.
  std::string proxy = node.type == "direct" ? "" : ProxyUrl(node);
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
  if (node.type == "http") curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
  if (!node.username.empty()) {
    curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, node.username.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, node.password.c_str());
  }
  if (CURLcode rc = curl_easy_perform(handle); rc != CURLE_OK) {
    return varnix::errors::Fail(curl_easy_strerror(rc));
  }
  double first_byte = 0;
  curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME, &first_byte);
  return std::max(1, static_cast<int>(first_byte * 1000 + 0.5));
}

}  // namespace refcore
