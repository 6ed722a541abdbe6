#include "dns/ares_lookup.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace varnix::dns {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The server c-ares believes it talks to; the dialer decides where exchanges really go.
constexpr const char* kPlaceholderServer = "127.0.0.1:53";
constexpr milliseconds kLongestWait{1000};
// Attempts of the stub resolver per query, as other platforms' stub resolvers make them. With
// c-ares' own 4, a lookup with every upstream unreachable took four exchange timeouts to fail.
constexpr int kStubTries = 2;

void InitAresOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Dialled channels kept between lookups: setting a channel up reads the system's resolver files
// and seeds its random source, which costs more than a lookup over a warm connection. A channel
// is kept only once its connections are closed, and for a few seconds, so that changes to the
// resolver files still reach new lookups.
class ChannelPool {
 public:
  ares_channel Take() {
    std::lock_guard lock(mutex_);
    while (!kept_.empty()) {
      auto [channel, since] = kept_.back();
      kept_.pop_back();
      if (steady_clock::now() - since < kKeepFor) return channel;
      ares_destroy(channel);
    }
    return nullptr;
  }
  void Keep(ares_channel channel) {
    std::lock_guard lock(mutex_);
    if (kept_.size() < kMostKept) {
      kept_.emplace_back(channel, steady_clock::now());
      return;
    }
    ares_destroy(channel);
  }

 private:
  static constexpr auto kKeepFor = std::chrono::seconds(5);
  static constexpr std::size_t kMostKept = 4;
  std::mutex mutex_;
  std::vector<std::pair<ares_channel, steady_clock::time_point>> kept_;
};

ChannelPool& DialledChannels() {
  static auto* pool = new ChannelPool;  // outlives every lookup, even at exit
  return *pool;
}

}  // namespace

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

Lookup::~Lookup() {
  if (channel_ == nullptr) return;
  if (dial_ != nullptr && conns_.empty()) {
    DialledChannels().Keep(channel_);
  } else {
    ares_destroy(channel_);  // closes what is still open through this lookup's functions
  }
}

errors::Status Lookup::Init() {
  InitAresOnce();
  if (dial_ != nullptr) {
    if (channel_ = DialledChannels().Take(); channel_ != nullptr) {
      ares_set_socket_functions(channel_, &kFunctions, this);
      return {};
    }
  }
  ares_options options{};
  int mask = 0;
  if (dial_ != nullptr) {
    options.flags = ARES_FLAG_USEVC;  // stream framing, which the connections speak
    options.tries = kStubTries;
    mask |= ARES_OPT_FLAGS | ARES_OPT_TRIES;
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

}  // namespace varnix::dns
