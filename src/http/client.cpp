#include "http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>

#include "settings/settings.h"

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

// Whether a CA folder names its certificates by subject hash ("5ad8a5d6.0"), so that OpenSSL can
// look each one up when a chain needs it.
bool HoldsHashedCertificates(const char* folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    auto name = entry.path().filename().string();
    auto dot = name.find('.');
    if (dot == 8 && name.size() > 9 &&
        std::all_of(name.begin(), name.begin() + 8,
                    [](unsigned char c) { return std::isxdigit(c); }) &&
        std::all_of(name.begin() + 9, name.end(),
                    [](unsigned char c) { return std::isdigit(c); })) {
      return true;
    }
  }
  return false;
}

// The trust store of every TLS connection of the process with this extra CA file (empty: none):
// libcurl's default CA folder or bundle plus the file's certificates, read once and then shared,
// instead of parsing the whole bundle again for each new connection. Where the system keeps its
// CAs in a hashed folder too, the folder alone is used: its certificates are read as chains need
// them, where loading the bundle parses every one up front (0.9 MB of heap for Debian's).
// Null when the extra file cannot be read (not kept, so a file that appears later is read then).
X509_STORE* SharedTrustStore(const std::string& extra_ca_file) {
  static std::mutex mutex;
  static auto* stores = new std::map<std::string, X509_STORE*>();  // never freed: used to the end
  std::lock_guard lock(mutex);
  if (auto found = stores->find(extra_ca_file); found != stores->end()) return found->second;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  // Where this libcurl looks by default.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> probe(curl_easy_init(), &curl_easy_cleanup);
  char* bundle = nullptr;
  char* folder = nullptr;
  if (probe) {
    curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &bundle);
    curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &folder);
  }
  if (folder != nullptr && HoldsHashedCertificates(folder)) {
    X509_STORE_load_path(store, folder);
  } else if (bundle != nullptr) {
    X509_STORE_load_file(store, bundle);
  }
  if (!extra_ca_file.empty() && X509_STORE_load_file(store, extra_ca_file.c_str()) != 1) {
    ERR_clear_error();
    X509_STORE_free(store);
    return nullptr;
  }
  ERR_clear_error();
  // What libcurl sets on the store it builds itself.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  stores->emplace(extra_ca_file, store);
  return store;
}

// Hands a new TLS context the process's shared trust store (libcurl was told to load none).
CURLcode UseSharedTrustStore(CURL*, void* ssl_ctx, void* extra_ca_file) {
  X509_STORE* store = SharedTrustStore(*static_cast<const std::string*>(extra_ca_file));
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

// Where an answer body goes, and how long it may get (0: no limit).
// A new Unix-socket connection is shown to the caller's check once it is connected and before
// libcurl sends anything on it; a reused connection was checked when it was new.
struct PeerCheck {
  const std::function<errors::Status(int)>* check;
  int opened = -1;  // the socket this request opened, if any
  std::optional<errors::Error> failure;
};

curl_socket_t OpenCheckedSocket(void* data, curlsocktype, curl_sockaddr* address) {
  auto& peer = *static_cast<PeerCheck*>(data);
  peer.opened = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return peer.opened < 0 ? CURL_SOCKET_BAD : peer.opened;
}

int CheckNewPeer(void* data, char*, char*, int, int) {
  auto& peer = *static_cast<PeerCheck*>(data);
  if (peer.opened < 0) return CURL_PREREQFUNC_OK;
  if (auto checked = (*peer.check)(peer.opened); !checked) {
    peer.failure = checked.error();
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

struct BodySink {
  std::string* out;
  std::size_t limit = 0;
  bool too_long = false;
};

// Hands the transfer's progress to the request's callback; a false answer aborts the transfer.
int ReportProgress(void* request_ptr, curl_off_t total, curl_off_t received, curl_off_t,
                   curl_off_t) {
  const auto& request = *static_cast<const Request*>(request_ptr);
  bool go_on =
      request.on_progress(static_cast<std::uint64_t>(received), static_cast<std::uint64_t>(total));
  return go_on ? 0 : 1;
}

size_t AppendBody(char* data, size_t size, size_t count, void* sink_ptr) {
  auto& sink = *static_cast<BodySink*>(sink_ptr);
  if (sink.limit != 0 && sink.out->size() + size * count > sink.limit) {
    sink.too_long = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  sink.out->append(data, size * count);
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

// Host (IPv6 literals in brackets) and port of a URL; a URL without scheme is taken as http.
struct HostPort {
  std::string host;
  std::string port;
};

errors::Result<HostPort> HostPortOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME);
  char* host = nullptr;
  char* port = nullptr;
  if (code == CURLUE_OK) code = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  if (code == CURLUE_OK)
    code = curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  HostPort parts{host != nullptr ? host : "", port != nullptr ? port : ""};
  curl_free(host);
  curl_free(port);
  if (code != CURLUE_OK) return errors::Fail(curl_url_strerror(code));
  return parts;
}

bool IsIpLiteral(const std::string& host) {
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || host.starts_with("[");
}

// The CURLOPT_RESOLVE entry that pins the URL's host to the resolver's addresses; empty for an IP
// literal, which needs no lookup.
errors::Result<std::string> ResolveEntry(const std::string& url, const HostResolver& resolve,
                                         Deadline deadline) {
  auto parts = HostPortOf(url);
  if (!parts) return std::unexpected(parts.error());
  if (IsIpLiteral(parts->host)) return std::string();
  auto addresses = resolve(parts->host, deadline);
  if (!addresses) return std::unexpected(addresses.error());
  if (addresses->empty()) return errors::Fail("no addresses for " + parts->host);
  std::string entry = "+" + parts->host + ":" + parts->port + ":";
  for (size_t i = 0; i < addresses->size(); ++i) {
    const auto& address = (*addresses)[i];
    if (i > 0) entry += ",";
    entry += address.find(':') != std::string::npos ? "[" + address + "]" : address;
  }
  return entry;
}

bool IsToken(std::string_view text) {
  constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kTokenMarks.find(c) != kTokenMarks.npos;
  });
}

// A method or header that would break the request line or the header block is refused.
errors::Status CheckRequest(const Request& request) {
  if (!IsToken(request.method))
    return errors::Fail("invalid method " + errors::Quote(request.method));
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return errors::Fail("invalid header field name " + errors::Quote(name));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return errors::Fail("invalid header field value for " + errors::Quote(name));
    }
  }
  return {};
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether credentials sent to `from` may go on to `to`: the same host or one of its subdomains.
bool MayCarryCredentials(const std::string& from, const std::string& to) {
  auto a = HostPortOf(from);
  auto b = HostPortOf(to);
  if (!a || !b) return false;
  return b->host == a->host || b->host.ends_with("." + a->host);
}

// The request that follows a redirect: 301-303 turn other methods than HEAD into a GET without a
// body, 307 and 308 repeat the request; credentials stay behind when the host changes.
Request FollowRedirect(const Request& original, Request hop, int status, std::string location) {
  if (status == 301 || status == 302 || status == 303) {
    if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
    hop.body.clear();
  }
  if (!MayCarryCredentials(original.url, location)) {
    std::erase_if(hop.headers, [](const auto& header) {
      for (auto name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
        if (SameName(header.first, name)) return true;
      }
      return false;
    });
  }
  hop.url = std::move(location);
  return hop;
}

std::mutex default_resolver_mutex;
HostResolverPtr default_resolver;

}  // namespace

// A share handle: connections, TLS sessions, DNS answers and cookies (when kept) reused by all
// requests of a client; and the client's request handles between two requests.
struct Client::Shared {
  // More idle request handles than this are not kept: as many requests rarely run at once.
  static constexpr std::size_t kMaxIdleHandles = 16;

  CURLSH* handle = curl_share_init();
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_mutex;
  std::vector<CURL*> idle;

  explicit Shared(bool cookies) {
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
    // A share with cookies switches the cookie engine on for every request that uses it.
    if (cookies) curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  ~Shared() {
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    curl_share_cleanup(handle);
  }

  // A request handle with every option at its default: a kept one, or a new one.
  CURL* Take() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        curl_easy_reset(easy);
        return easy;
      }
    }
    return curl_easy_init();
  }

  void Give(CURL* easy) {
    {
      std::lock_guard lock(idle_mutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }
};

Client::Client(ClientOptions options) : options_(std::move(options)) {
  InitCurlOnce();
  shared_ = std::make_unique<Shared>(options_.cookies);
}

Client::~Client() = default;

void SetDefaultHostResolver(HostResolverPtr resolver) {
  std::lock_guard lock(default_resolver_mutex);
  default_resolver = std::move(resolver);
}

HostResolverPtr DefaultHostResolver() {
  std::lock_guard lock(default_resolver_mutex);
  return default_resolver;
}

errors::Result<Response> Client::Do(const Request& request) const {
  auto timeout = request.timeout.count() > 0 ? request.timeout : options_.timeout;
  std::optional<Deadline> deadline;
  if (timeout.count() > 0) deadline = std::chrono::steady_clock::now() + timeout;
  Request hop = request;
  for (long requests = 1;; ++requests) {
    std::string location;
    auto response = Perform(hop, deadline, location);
    if (!response || !options_.follow_redirects || !IsRedirect(response->status) ||
        location.empty()) {
      return response;
    }
    hop = FollowRedirect(request, std::move(hop), response->status, std::move(location));
    if (requests >= options_.max_redirects) {
      return errors::Fail(fmt::format("{} {}: stopped after {} redirects", hop.method, hop.url,
                                      options_.max_redirects));
    }
  }
}

errors::Result<Response> Client::Perform(const Request& request, std::optional<Deadline> deadline,
                                         std::string& location) const {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(
        errors::Error(fmt::format("{} {}: {}", request.method, request.url, reason)));
  };
  // Said without the method and URL, which may be what is wrong.
  if (auto checked = CheckRequest(request); !checked) return std::unexpected(checked.error());
  auto give_back = [this](CURL* easy) { shared_->Give(easy); };
  std::unique_ptr<CURL, decltype(give_back)> curl(shared_->Take(), give_back);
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
  bool sends_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                    request.method == "PATCH";
  if (sends_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
  }
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
  }
  if (options_.max_idle_connections > 0) {
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, options_.max_idle_connections);
  }
  if (options_.idle_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_timeout.count()));
  }
  if (options_.cookies) curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  if (options_.no_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  PeerCheck peer_check{&options_.unix_peer_check};
  if (!options_.unix_socket.empty()) {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket.c_str());
    if (options_.unix_peer_check) {
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenCheckedSocket);
      curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &peer_check);
      curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &CheckNewPeer);
      curl_easy_setopt(h, CURLOPT_PREREQDATA, &peer_check);
    }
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
  curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &UseSharedTrustStore);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &extra_ca);

  // The host name is looked up here, not by libcurl, whenever a resolver is in place; a Unix
  // socket needs no lookup.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve_list(nullptr,
                                                                           &curl_slist_free_all);
  auto resolver = options_.resolver ? *options_.resolver : DefaultHostResolver();
  if (resolver && options_.unix_socket.empty()) {
    auto entry = ResolveEntry(request.url, *resolver, deadline.value_or(Deadline::max()));
    if (!entry) return fail(entry.error().Text());
    if (!entry->empty()) {
      resolve_list.reset(curl_slist_append(nullptr, entry->c_str()));
      curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list.get());
    }
  }

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr,
                                                                          &curl_slist_free_all);
  auto headers = MergeHeaders(options_.default_headers, request.headers);
  for (const auto& [name, value] : headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    auto line = value.empty() ? name + ";" : name + ": " + value;
    header_list.reset(curl_slist_append(header_list.release(), line.c_str()));
  }
  if (sends_body && std::none_of(headers.begin(), headers.end(), [](const auto& header) {
        return SameName(header.first, "Content-Type");
      })) {
    // A body sent without a type goes without one, not as libcurl's form type.
    header_list.reset(curl_slist_append(header_list.release(), "Content-Type:"));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  BodySink body{&response.body, options_.max_body_bytes};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

  if (request.on_progress) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &ReportProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &request);
  }

  CURLcode code = curl_easy_perform(h);
  if (body.too_long) {
    return fail(fmt::format("answer body longer than {} bytes", options_.max_body_bytes));
  }
  if (peer_check.failure) return fail(peer_check.failure->Text());
  if (code == CURLE_SSL_CACERT_BADFILE) return fail("cannot read the CA file " + extra_ca);
  if (code == CURLE_ABORTED_BY_CALLBACK && request.on_progress) return fail("cancelled");
  if (code != CURLE_OK) {
    return fail(error_text[0] != '\0' ? error_text.data() : curl_easy_strerror(code));
  }
  if (options_.browser_imitation) {
    // libcurl decoded the body it asked to be compressed: the headers describe it as it is now.
    std::erase_if(response.headers, [](const auto& header) {
      return SameName(header.first, "Content-Encoding") || SameName(header.first, "Content-Length");
    });
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  char* final_url = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url);
  response.url = final_url != nullptr ? final_url : request.url;
  char* redirect_url = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect_url);
  if (redirect_url != nullptr) location = redirect_url;
  if (options_.timings) {
    response.timings = {Seconds(h, CURLINFO_NAMELOOKUP_TIME_T), Seconds(h, CURLINFO_CONNECT_TIME_T),
                        Seconds(h, CURLINFO_APPCONNECT_TIME_T),
                        Seconds(h, CURLINFO_STARTTRANSFER_TIME_T),
                        Seconds(h, CURLINFO_TOTAL_TIME_T)};
  }
  return response;
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    auto byte = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(byte) : std::tolower(byte));
    upper = c == '-';
  }
  return key;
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
  using std::chrono::seconds;
  return std::make_shared<Client>(ClientOptions{.default_headers = ChromeHeaders(),
                                                .timeout = seconds(120),
                                                .connect_timeout = seconds(10),
                                                .follow_redirects = true,
                                                .max_redirects = 10,
                                                .cookies = true,
                                                .max_idle_connections = 100,
                                                .idle_timeout = seconds(90),
                                                .no_proxy = true,
                                                .browser_imitation = true,
                                                .timings = true});
}

}  // namespace varnix::http
