#include "dns/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <optional>

namespace varnix::dns {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The server c-ares believes it talks to; the dialer decides where exchanges really go.
constexpr const char* kPlaceholderServer = "127.0.0.1:53";
constexpr milliseconds kLongestWait{1000};

void InitAresOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// The IP address of a socket address, without port.
std::string IpText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

std::string AddressText(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return fmt::format("{}:{}", IpText(address),
                       ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port));
  }
  return fmt::format("[{}]:{}", IpText(address),
                     ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port));
}

void AddUnique(std::vector<std::string>& addresses, std::string address) {
  if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
    addresses.push_back(std::move(address));
  }
}

// One c-ares channel, driven on the calling thread until its queries end. With a dialer, the
// channel speaks DNS over TCP on connections from it; the socket numbers c-ares sees are eventfds
// that only give each connection an identity.
class Lookup {
 public:
  Lookup(const Dialer* dial, Deadline deadline) : dial_(dial), deadline_(deadline) {}
  ~Lookup() {
    if (channel_ != nullptr) ares_destroy(channel_);
  }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  errors::Status Init();
  ares_channel channel() const { return channel_; }
  // Runs the channel until `done` or the deadline; past the deadline the queries are cancelled.
  void Run(const bool& done);
  // What went wrong on the last failed connection, to explain a failed lookup.
  const std::optional<errors::Error>& transport_error() const { return transport_error_; }

 private:
  static ares_socket_t Open(int family, int type, int protocol, void* self);
  static int CloseSocket(ares_socket_t socket, void* self);
  static int Connect(ares_socket_t socket, const sockaddr* address, ares_socklen_t length,
                     void* self);
  static ares_ssize_t Receive(ares_socket_t socket, void* data, size_t length, int flags,
                              sockaddr* from, ares_socklen_t* from_length, void* self);
  static ares_ssize_t Send(ares_socket_t socket, const iovec* vector, int count, void* self);
  static constexpr ares_socket_functions kFunctions = {&Open, &CloseSocket, &Connect, &Receive,
                                                       &Send};

  StreamConn* Find(ares_socket_t socket) const {
    auto found = conns_.find(socket);
    return found != conns_.end() ? found->second.get() : nullptr;
  }
  bool PastDeadline() const { return deadline_ != Deadline{} && steady_clock::now() >= deadline_; }
  int WaitMillis() const;

  const Dialer* dial_;
  Deadline deadline_;
  ares_channel channel_ = nullptr;
  std::map<ares_socket_t, std::shared_ptr<StreamConn>> conns_;
  std::optional<errors::Error> transport_error_;
};

errors::Status Lookup::Init() {
  InitAresOnce();
  ares_options options{};
  int mask = 0;
  if (dial_ != nullptr) {
    options.flags = ARES_FLAG_USEVC;  // stream framing, which the connections speak
    mask |= ARES_OPT_FLAGS;
  }
  if (int status = ares_init_options(&channel_, &options, mask); status != ARES_SUCCESS) {
    channel_ = nullptr;
    return errors::Fail(fmt::format("dns: {}", ares_strerror(status)));
  }
  if (dial_ != nullptr) {
    ares_set_servers_ports_csv(channel_, kPlaceholderServer);
    ares_set_socket_functions(channel_, &kFunctions, this);
  }
  return {};
}

ares_socket_t Lookup::Open(int, int type, int, void* self) {
  if (type != SOCK_STREAM) {
    errno = EPROTONOSUPPORT;
    return ARES_SOCKET_BAD;
  }
  int id = ::eventfd(0, EFD_CLOEXEC);
  if (id < 0) return ARES_SOCKET_BAD;
  static_cast<Lookup*>(self)->conns_[id] = nullptr;
  return id;
}

int Lookup::CloseSocket(ares_socket_t socket, void* self) {
  auto& conns = static_cast<Lookup*>(self)->conns_;
  if (auto found = conns.find(socket); found != conns.end()) {
    if (found->second) (void)found->second->Close();
    conns.erase(found);
  }
  return ::close(socket);
}

int Lookup::Connect(ares_socket_t socket, const sockaddr* address, ares_socklen_t, void* self) {
  auto* lookup = static_cast<Lookup*>(self);
  auto conn = (*lookup->dial_)("tcp", AddressText(address));
  if (!conn) {
    lookup->transport_error_ = conn.error();
    errno = ECONNREFUSED;
    return -1;
  }
  if (lookup->deadline_ != Deadline{}) (void)(*conn)->SetDeadline(lookup->deadline_);
  lookup->conns_[socket] = *conn;
  return 0;
}

ares_ssize_t Lookup::Receive(ares_socket_t socket, void* data, size_t length, int, sockaddr*,
                             ares_socklen_t*, void* self) {
  auto* lookup = static_cast<Lookup*>(self);
  auto* conn = lookup->Find(socket);
  if (conn == nullptr) {
    errno = ENOTCONN;
    return -1;
  }
  auto count = conn->Read(std::span<char>(static_cast<char*>(data), length));
  if (!count) {
    lookup->transport_error_ = count.error();
    errno = ECONNRESET;
    return -1;
  }
  return static_cast<ares_ssize_t>(*count);
}

ares_ssize_t Lookup::Send(ares_socket_t socket, const iovec* vector, int count, void* self) {
  auto* conn = static_cast<Lookup*>(self)->Find(socket);
  if (conn == nullptr) {
    errno = ENOTCONN;
    return -1;
  }
  std::string bytes;
  for (int i = 0; i < count; ++i)
    bytes.append(static_cast<const char*>(vector[i].iov_base), vector[i].iov_len);
  auto written = conn->Write(bytes);
  if (!written) {
    errno = EIO;
    return -1;
  }
  return static_cast<ares_ssize_t>(*written);
}

int Lookup::WaitMillis() const {
  timeval longest{0, static_cast<suseconds_t>(kLongestWait.count() * 1000)};
  timeval wait{};
  timeval* until = ares_timeout(channel_, &longest, &wait);
  auto millis = milliseconds(until->tv_sec * 1000 + until->tv_usec / 1000);
  if (deadline_ != Deadline{}) {
    millis =
        std::min(millis, std::chrono::duration_cast<milliseconds>(deadline_ - steady_clock::now()));
  }
  return static_cast<int>(std::max<long>(0, millis.count()));
}

void Lookup::Run(const bool& done) {
  while (!done) {
    if (PastDeadline()) {
      ares_cancel(channel_);  // ends every query with ARES_ECANCELLED
      break;
    }
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel_, sockets, ARES_GETSOCK_MAXNUM);
    ares_socket_t ready_read = ARES_SOCKET_BAD, ready_write = ARES_SOCKET_BAD;
    std::vector<pollfd> polled;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      bool read = ARES_GETSOCK_READABLE(bits, i), write = ARES_GETSOCK_WRITABLE(bits, i);
      if (!read && !write) continue;
      if (auto* conn = Find(sockets[i]); conn != nullptr) {
        // Our own connections can always take bytes and have something to read once a query or
        // an answer waits in them.
        if (write) ready_write = sockets[i];
        if (read && conn->Readable()) ready_read = sockets[i];
      } else if (!conns_.contains(sockets[i])) {
        polled.push_back(
            {sockets[i], static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0});
      }
    }
    if (ready_read != ARES_SOCKET_BAD || ready_write != ARES_SOCKET_BAD) {
      ares_process_fd(channel_, ready_read, ready_write);
      continue;
    }
    if (::poll(polled.data(), polled.size(), WaitMillis()) <= 0) {
      ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
      continue;
    }
    for (const auto& entry : polled) {
      if (entry.revents == 0) continue;
      ares_process_fd(channel_,
                      (entry.revents & (POLLIN | POLLERR | POLLHUP)) ? entry.fd : ARES_SOCKET_BAD,
                      (entry.revents & POLLOUT) ? entry.fd : ARES_SOCKET_BAD);
    }
  }
}

// The text of a failed lookup, worded as users of resolvers know it.
errors::Error LookupError(std::string_view name, int status, const Lookup& lookup) {
  std::string reason;
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      reason = "no such host";
      break;
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
      reason = "server misbehaving";
      break;
    case ARES_ECANCELLED:
      reason = "i/o timeout";
      break;
    default:
      reason = lookup.transport_error() ? lookup.transport_error()->Text() : ares_strerror(status);
  }
  return errors::Error(fmt::format("lookup {}: {}", name, reason));
}

// Runs one search for `name` of `type` and hands the answer to `parse`.
template <class T>
errors::Result<T> Search(const Dialer* dial, const std::string& name, int type,
                         errors::Result<T> (*parse)(const unsigned char*, int)) {
  Lookup lookup(dial, Deadline{});
  if (auto ready = lookup.Init(); !ready) return std::unexpected(ready.error());
  struct Outcome {
    bool done = false;
    int status = ARES_SUCCESS;
    std::string answer;
  } outcome;
  ares_search(
      lookup.channel(), name.c_str(), ns_c_in, type,
      [](void* arg, int status, int, unsigned char* abuf, int alen) {
        auto* out = static_cast<Outcome*>(arg);
        out->done = true;
        out->status = status;
        if (status == ARES_SUCCESS) out->answer.assign(reinterpret_cast<char*>(abuf), alen);
      },
      &outcome);
  lookup.Run(outcome.done);
  if (outcome.status != ARES_SUCCESS)
    return std::unexpected(LookupError(name, outcome.status, lookup));
  auto parsed = parse(reinterpret_cast<const unsigned char*>(outcome.answer.data()),
                      static_cast<int>(outcome.answer.size()));
  if (!parsed)
    return std::unexpected(errors::Error::Wrap(fmt::format("lookup {}", name), parsed.error()));
  return parsed;
}

errors::Result<std::vector<SRV>> ParseSRV(const unsigned char* answer, int length) {
  ares_srv_reply* replies = nullptr;
  if (int status = ares_parse_srv_reply(answer, length, &replies); status != ARES_SUCCESS) {
    return errors::Fail(ares_strerror(status));
  }
  std::vector<SRV> records;
  for (auto* reply = replies; reply != nullptr; reply = reply->next) {
    records.push_back(
        {fmt::format("{}.", reply->host), reply->port, reply->priority, reply->weight});
  }
  ares_free_data(replies);
  return records;
}

errors::Result<std::vector<std::string>> ParseTXT(const unsigned char* answer, int length) {
  ares_txt_ext* replies = nullptr;
  if (int status = ares_parse_txt_reply_ext(answer, length, &replies); status != ARES_SUCCESS) {
    return errors::Fail(ares_strerror(status));
  }
  std::vector<std::string> texts;
  for (auto* reply = replies; reply != nullptr; reply = reply->next) {
    if (reply->record_start || texts.empty()) texts.emplace_back();
    texts.back().append(reinterpret_cast<const char*>(reply->txt), reply->length);
  }
  ares_free_data(replies);
  return texts;
}

errors::Result<std::vector<std::string>> SystemLookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); status != 0) {
    return errors::Fail(fmt::format("lookup {}: {}", host,
                                    status == EAI_NONAME ? "no such host" : gai_strerror(status)));
  }
  std::vector<std::string> addresses;
  for (const auto* info = found; info != nullptr; info = info->ai_next) {
    AddUnique(addresses, IpText(info->ai_addr));
  }
  ::freeaddrinfo(found);
  return addresses;
}

// The addresses of one family (AF_INET or AF_INET6), the hosts file first.
errors::Result<std::vector<std::string>> LookupFamily(const Dialer* dial, const std::string& host,
                                                      int family, Deadline deadline) {
  Lookup lookup(dial, deadline);
  if (auto ready = lookup.Init(); !ready) return std::unexpected(ready.error());
  struct Outcome {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<std::string> addresses;
  } outcome;
  ares_addrinfo_hints hints{};
  hints.ai_family = family;
  hints.ai_flags = ARES_AI_NOSORT;  // sorting would probe routes with sockets of its own
  ares_getaddrinfo(
      lookup.channel(), host.c_str(), nullptr, &hints,
      [](void* arg, int status, int, ares_addrinfo* result) {
        auto* out = static_cast<Outcome*>(arg);
        out->done = true;
        out->status = status;
        if (result == nullptr) return;
        for (auto* node = result->nodes; node != nullptr; node = node->ai_next) {
          AddUnique(out->addresses, IpText(node->ai_addr));
        }
        ares_freeaddrinfo(result);
      },
      &outcome);
  lookup.Run(outcome.done);
  if (outcome.status != ARES_SUCCESS)
    return std::unexpected(LookupError(host, outcome.status, lookup));
  if (outcome.addresses.empty()) return errors::Fail(fmt::format("lookup {}: no such host", host));
  return outcome.addresses;
}

std::mutex default_mutex;
std::shared_ptr<const NameResolver> default_resolver;

}  // namespace

errors::Result<std::vector<SRV>> NameResolver::LookupSRV(std::string_view service,
                                                         std::string_view proto,
                                                         std::string_view name) const {
  auto target = service.empty() && proto.empty() ? std::string(name)
                                                 : fmt::format("_{}._{}.{}", service, proto, name);
  auto records = Search<std::vector<SRV>>(dial_ ? &dial_ : nullptr, target, ns_t_srv, &ParseSRV);
  if (records) {
    thread_local std::mt19937 random{std::random_device{}()};
    SortSRV(*records, random);
  }
  return records;
}

errors::Result<std::vector<std::string>> NameResolver::LookupTXT(std::string_view name) const {
  return Search<std::vector<std::string>>(dial_ ? &dial_ : nullptr, std::string(name), ns_t_txt,
                                          &ParseTXT);
}

errors::Result<std::vector<std::string>> NameResolver::LookupHost(const std::string& host,
                                                                  Deadline deadline) const {
  if (!dial_) return SystemLookupHost(host);
  // A connection answers its queries one after the other: A and AAAA go on connections of their
  // own, at the same time.
  auto v6 = std::async(std::launch::async,
                       [&] { return LookupFamily(&dial_, host, AF_INET6, deadline); });
  auto addresses = LookupFamily(&dial_, host, AF_INET, deadline);
  auto v6_addresses = v6.get();
  if (!v6_addresses) return addresses;
  if (!addresses) return v6_addresses;
  addresses->insert(addresses->end(), v6_addresses->begin(), v6_addresses->end());
  return addresses;
}

void SetDefaultResolver(std::shared_ptr<const NameResolver> resolver) {
  std::lock_guard lock(default_mutex);
  default_resolver = std::move(resolver);
}

std::shared_ptr<const NameResolver> DefaultResolver() {
  static const auto system = std::make_shared<const NameResolver>();
  std::lock_guard lock(default_mutex);
  return default_resolver ? default_resolver : system;
}

void SortSRV(std::vector<SRV>& records, std::mt19937& random) {
  std::stable_sort(records.begin(), records.end(), [](const SRV& a, const SRV& b) {
    return a.Priority < b.Priority || (a.Priority == b.Priority && a.Weight < b.Weight);
  });
  for (auto group = records.begin(); group != records.end();) {
    auto end = std::find_if(group, records.end(),
                            [&](const SRV& record) { return record.Priority != group->Priority; });
    // Each place goes to a record drawn with a chance proportional to its weight; records of
    // weight 0 keep their order at the end.
    int sum = 0;
    for (auto it = group; it != end; ++it) sum += it->Weight;
    for (auto place = group; sum > 0 && end - place > 1; ++place) {
      int draw = std::uniform_int_distribution<int>(0, sum - 1)(random);
      auto chosen = place;
      for (int running = 0; chosen != end; ++chosen) {
        running += chosen->Weight;
        if (running > draw) break;
      }
      std::iter_swap(place, chosen);
      sum -= place->Weight;
    }
    group = end;
  }
}

}  // namespace varnix::dns
