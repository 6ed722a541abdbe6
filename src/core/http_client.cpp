#include "core/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include "core/settings.h"

namespace varnix::http {
namespace {

// The architecture name of this build, as the platform agent reports it.
#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif

// What desktop Chrome offers in its TLS handshake, as far as libcurl on OpenSSL can say it.
constexpr const char* kChromeCiphers =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:"
    "AES256-SHA";
constexpr const char* kChromeTls13Ciphers =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kChromeCurves = "X25519:P-256:P-384";
constexpr const char* kChromeUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

// Chrome's headers in Chrome's order; a request's own headers replace them by name.
Headers ChromeHeaders() {
  return {{"sec-ch-ua", R"("Google Chrome";v="131", "Chromium";v="131", "Not_A Brand";v="24")"},
          {"sec-ch-ua-mobile", "?0"},
          {"sec-ch-ua-platform", "\"macOS\""},
          {"User-Agent", kChromeUserAgent},
          {"Accept", "*/*"},
          {"Sec-Fetch-Site", "none"},
          {"Sec-Fetch-Mode", "cors"},
          {"Sec-Fetch-Dest", "empty"},
          {"Accept-Language", "en-US,en;q=0.9"}};
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The default headers with the request's own ones replacing those of the same name.
Headers MergeHeaders(const Headers& defaults, const Headers& own) {
  Headers merged;
  for (const auto& [name, value] : defaults) {
    bool replaced = std::any_of(own.begin(), own.end(),
                                [&](const auto& header) { return SameName(header.first, name); });
    if (!replaced) merged.emplace_back(name, value);
  }
  merged.insert(merged.end(), own.begin(), own.end());
  return merged;
}

// Adds the certificates of a PEM file to the TLS context's trust store.
CURLcode AddExtraCa(CURL*, void* ssl_ctx, void* path) {
  FILE* file = std::fopen(static_cast<const char*>(path), "r");
  if (file == nullptr) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  std::fclose(file);
  return CURLE_OK;
}

size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Keeps the headers of the last answer only (a redirect starts a new answer).
size_t CollectHeader(char* data, size_t size, size_t count, void* out) {
  auto& headers = *static_cast<Headers*>(out);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers.clear();
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  auto trim = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
      text.remove_suffix(1);
    return std::string(text);
  };
  headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return size * count;
}

double Seconds(CURL* curl, CURLINFO info) {
  curl_off_t micros = 0;
  curl_easy_getinfo(curl, info, &micros);
  return static_cast<double>(micros) / 1e6;
}

}  // namespace

// A share handle: connections, TLS sessions and DNS answers reused by all requests of a client.
struct Client::Shared {
  CURLSH* handle = curl_share_init();
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    curl_share_setopt(
        handle, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
          static_cast<Shared*>(self)->locks[data].lock();
        });
    curl_share_setopt(
        handle, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* self) {
          static_cast<Shared*>(self)->locks[data].unlock();
        });
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Shared() { curl_share_cleanup(handle); }
};

Client::Client(ClientOptions options) : options_(std::move(options)) {
  InitCurlOnce();
  shared_ = std::make_unique<Shared>();
}

Client::~Client() = default;

errors::Result<Response> Client::Do(const Request& request) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return errors::Fail("http: cannot create a request");
  CURL* h = curl.get();
  Response response;
  std::array<char, CURL_ERROR_SIZE> error_text{};

  curl_easy_setopt(h, CURLOPT_SHARE, shared_->handle);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text.data());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
      request.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  auto timeout = request.timeout.count() > 0 ? request.timeout : options_.timeout;
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.max_redirects);
  if (options_.no_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (!options_.unix_socket.empty()) {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket.c_str());
  }
  if (options_.browser_imitation) {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, kChromeCiphers);
    curl_easy_setopt(h, CURLOPT_TLS13_CIPHERS, kChromeTls13Ciphers);
    curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, kChromeCurves);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate, br");
  }
  const auto& extra_ca =
      options_.extra_ca_file.empty() ? settings::Current().extra_ca_file : options_.extra_ca_file;
  if (!extra_ca.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCa);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, extra_ca.c_str());
  }

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr,
                                                                          &curl_slist_free_all);
  for (const auto& [name, value] : MergeHeaders(options_.default_headers, request.headers)) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    auto line = value.empty() ? name + ";" : name + ": " + value;
    header_list.reset(curl_slist_append(header_list.release(), line.c_str()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    std::string reason = error_text[0] != '\0' ? error_text.data() : curl_easy_strerror(code);
    return std::unexpected(
        errors::Error(fmt::format("{} {}: {}", request.method, request.url, reason)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  char* final_url = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url);
  response.url = final_url != nullptr ? final_url : request.url;
  if (options_.timings) {
    response.timings = {Seconds(h, CURLINFO_NAMELOOKUP_TIME_T), Seconds(h, CURLINFO_CONNECT_TIME_T),
                        Seconds(h, CURLINFO_APPCONNECT_TIME_T),
                        Seconds(h, CURLINFO_STARTTRANSFER_TIME_T),
                        Seconds(h, CURLINFO_TOTAL_TIME_T)};
  }
  return response;
}

std::string PlatformAgentFor(Platform platform, const char* kernel_release) {
  return fmt::format("{} {}; {}", platform == Platform::kDarwin ? "macOS" : "Linux",
                     kernel_release != nullptr ? kernel_release : "unknown", kArch);
}

std::string PlatformAgent(Platform platform) {
  utsname name{};
  return PlatformAgentFor(platform, ::uname(&name) == 0 ? name.release : nullptr);
}

std::string CurrentUserAgent() {
  const auto& s = settings::Current();
  return fmt::format("{} ({})", fmt::format("{}/{}", s.product_name, s.version), PlatformAgent());
}

std::shared_ptr<Client> BuildRestClient() {
  return std::make_shared<Client>(
      ClientOptions{.default_headers = {{"User-Agent", CurrentUserAgent()}}});
}

std::shared_ptr<Client> BuildBrowserClient() {
  return std::make_shared<Client>(ClientOptions{.default_headers = ChromeHeaders(),
                                                .no_proxy = true,
                                                .browser_imitation = true,
                                                .timings = true});
}

}  // namespace varnix::http
