/*
 * Ends the machine's captured TCP connections in lwIP, a user-space stack, and passes their bytes
 * to the proxy's connection threads. One loop thread polls the TUN descriptor, a wake-up eventfd
 * and a socket for each connection. A packet goes through Input and Admit into lwIP, whose
 * callbacks fill a Bridge; Settle then moves bytes between lwIP and a socket pair whose other end
 * a connection thread dials for and relays. Hijacked DNS is answered on other threads, and the
 * rest of UDP goes to UdpNat. lwIP is not thread-safe, so other threads reach it by posting Tasks
 * to the loop.
 */
#include "tun_stack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>
#include <lwip/udp.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sniff.h"
#include "tun_device.h"
#include "tun_udp.h"

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Result;

// Bounds one batch, so that a busy device cannot keep the sockets and lwIP's timers waiting.
constexpr int kMaxPacketsPerWake = 64;
constexpr int kMaxDnsInFlight = 64;  // queries being answered at once; more are dropped
// Caps the poll also when lwIP has no timer set and reports 0xffffffff milliseconds.
constexpr std::chrono::milliseconds kLongestSleep{250};
constexpr int kBridgeBuffer = 512 * 1024;
// How long a connection to an HTTP or TLS port may take to send the bytes that name its server.
constexpr std::chrono::milliseconds kSniffWait{300};
constexpr std::size_t kChunk = 0xffff;  // lwIP counts in 16 bits
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kSyn = 0x02;

// lwIP keeps its state in globals, so one stack runs at a time, and lwip_init runs once per
// process even when stacks follow one another.
std::atomic<bool> stack_running{false};
std::once_flag lwip_initialised;

// Work handed to the loop from other threads; dropped once the loop has stopped.
class Tasks {
 public:
  Tasks() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Tasks() { ::close(wake_); }
  int fd() const { return wake_; }
  // The queue and the eventfd change under one lock, so Take cannot clear the wake-up of a task it
  // did not collect. Several posts add up in the eventfd's counter and cost one wake-up.
  void Post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(task));
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  // Hands over the whole queue, so the tasks run outside the lock and may themselves post.
  std::vector<std::function<void()>> Take() {
    std::lock_guard lock(mutex_);
    std::uint64_t count = 0;
    (void)!::read(wake_, &count, sizeof count);
    return std::exchange(queue_, {});
  }
  // Once this returns, no queued or later task runs, so tasks may hold plain pointers to things
  // that live as long as the loop runs.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }

 private:
  int wake_;
  std::mutex mutex_;
  std::vector<std::function<void()>> queue_;
  bool closed_ = false;
};

// lwIP keeps addresses in network byte order, which is what inet_ntop reads, so nothing is
// swapped.
std::string IpText(const ip_addr_t& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (IP_GET_TYPE(&address) == IPADDR_TYPE_V6) {
    ::inet_ntop(AF_INET6, ip_2_ip6(&address)->addr, text, sizeof text);
  } else {
    in_addr raw{.s_addr = ip_2_ip4(&address)->addr};
    ::inet_ntop(AF_INET, &raw, text, sizeof text);
  }
  return text;
}

}  // namespace

// One captured TCP connection: the lwIP side and the loop's end of a socket pair whose other end
// the relay of the connection table serves, exactly as it serves a client of the mixed port.
struct Bridge {
  tcp_pcb* pcb = nullptr;  // null once lwIP has freed it
  int fd = -1;
  std::string to_socket;  // received from the client, not yet taken by the socket
  std::string to_client;  // read from the socket, not yet taken by lwIP
  // These flags go from false to true and never back. client_done (the client's FIN) leads to
  // socket_shut once to_socket is empty; socket_done (end of file from the relay) leads to
  // fin_sent once to_client is empty. The connection is over when both directions have got there.
  bool client_done = false;
  bool socket_done = false;
  bool socket_shut = false;
  bool fin_sent = false;
  // Set where the bridge cannot be erased on the spot; the next Settle drops it.
  bool failed = false;
};

// Start and Stop are called by the owner; the other methods run on the loop's thread, so the maps,
// the netif and running_ need no lock.
class TunStack::Loop {
 public:
  Loop(Options options, ConnectionTable& table, ConnectionThreads& threads)
      : options_(std::move(options)), table_(table), threads_(threads) {}

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  // Clearing running_ through a task keeps it on the loop's thread and also wakes the poll. If the
  // loop has ended by itself, the post is dropped and join returns.
  void Stop() {
    tasks_->Post([this] { running_ = false; });
    thread_.join();
  }

 private:
  void Run();
  void AddNetif();
  void Shutdown();
  void Input(const std::uint8_t* packet, std::size_t size);
  bool Admit(const std::uint8_t* packet, std::size_t size);
  void EnsureListener(std::uint16_t port);
  void EnsureDnsPort(std::uint16_t port);
  void Settle(Bridge& bridge);
  void ReadSocket(Bridge& bridge);
  void Drop(int fd, bool reset);

  static err_t Output(netif* device, pbuf* packet);
  static err_t Accept(void* arg, tcp_pcb* pcb, err_t err);
  static err_t Received(void* arg, tcp_pcb* pcb, pbuf* data, err_t err);
  static void Failed(void* arg, err_t err);
  static void DnsQuery(void* arg, udp_pcb* pcb, pbuf* data, const ip_addr_t* from,
                       std::uint16_t port);

  Options options_;
  ConnectionTable& table_;
  ConnectionThreads& threads_;
  // Shared with the DNS workers, which may finish after the Loop is gone.
  std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
  std::shared_ptr<std::atomic<int>> dns_in_flight_ = std::make_shared<std::atomic<int>>(0);
  bool running_ = true;
  netif netif_{};
  // Ports are added as packets ask for them and stay until Shutdown.
  std::map<std::uint16_t, tcp_pcb*> listeners_;
  std::map<std::uint16_t, udp_pcb*> dns_ports_;
  std::map<int, std::unique_ptr<Bridge>> bridges_;  // by the loop's descriptor
  std::unique_ptr<UdpNat> udp_;                     // UDP other than the hijacked DNS
  std::vector<std::uint8_t> outgoing_ = std::vector<std::uint8_t>(65536);  // one packet
  std::thread thread_;
};

// Each turn takes packets, tasks and socket data first, then lwIP's timers, and settles the
// bridges last, since any of the earlier steps may have given a bridge bytes, room to send or an
// end.
void TunStack::Loop::Run() {
  std::call_once(lwip_initialised, [] { lwip_init(); });
  AddNetif();
  udp_ = std::make_unique<UdpNat>(options_.tun_fd, options_.route, options_.real_destination);
  std::vector<std::uint8_t> packet(65536);
  std::vector<pollfd> polled;
  while (running_) {
    // Slots 0 and 1 are fixed; the bridges follow from slot 2.
    polled = {{.fd = options_.tun_fd, .events = POLLIN}, {.fd = tasks_->fd(), .events = POLLIN}};
    for (const auto& [fd, bridge] : bridges_) {
      short events = 0;
      // While to_client holds bytes lwIP has not taken, the socket is not read, which slows the
      // relay down to the client's pace. POLLOUT is asked for just when bytes wait, as an idle
      // socket is nearly always writable. With neither wanted the descriptor stays out of the set:
      // poll reports a hang-up even for no events and would return at once, turn after turn.
      if (!bridge->socket_done && bridge->to_client.empty()) events |= POLLIN;
      if (!bridge->to_socket.empty()) events |= POLLOUT;
      if (events) polled.push_back({.fd = fd, .events = events});
    }
    auto sleep = std::min<std::uint32_t>(sys_timeouts_sleeptime(), kLongestSleep.count());
    if (::poll(polled.data(), polled.size(), static_cast<int>(sleep)) < 0 && errno != EINTR) {
      spdlog::error("TUN loop: poll: {}", std::strerror(errno));
      break;
    }
    if (polled[0].revents) {
      for (int i = 0; i < kMaxPacketsPerWake; ++i) {
        ssize_t n = ::read(options_.tun_fd, packet.data(), packet.size());
        // The descriptor is non-blocking, so an empty queue ends the batch with an error.
        if (n <= 0) break;
        Input(packet.data(), static_cast<std::size_t>(n));
      }
    }
    if (polled[1].revents) {
      for (auto& task : tasks_->Take()) task();
    }
    for (std::size_t i = 2; i < polled.size(); ++i) {
      auto it = bridges_.find(polled[i].fd);
      // A hang-up or error is read as well, because recv is what tells end of file from failure.
      // POLLOUT needs no branch: it has ended the sleep, and Settle does the sending.
      if (it != bridges_.end() && (polled[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        ReadSocket(*it->second);
      }
    }
    sys_check_timeouts();
    // Settle may erase its bridge from the map, so the loop goes over a copy of the keys.
    std::vector<int> fds;
    for (const auto& [fd, bridge] : bridges_) fds.push_back(fd);
    for (int fd : fds) Settle(*bridges_.at(fd));
  }
  Shutdown();
}

err_t TunStack::Loop::Output(netif* device, pbuf* packet) {
  auto* self = static_cast<Loop*>(device->state);
  // A pbuf may be a chain, but the device takes one packet per write, so it is flattened first.
  // lwIP still owns the pbuf, and it is not freed here.
  auto size = pbuf_copy_partial(packet, self->outgoing_.data(), packet->tot_len, 0);
  // A full device queue drops the packet, as a link would; TCP sends it again.
  (void)!::write(self->options_.tun_fd, self->outgoing_.data(), size);
  return ERR_OK;
}

void TunStack::Loop::AddNetif() {
  ip4_addr_t address, mask, gateway;
  ip4_addr_set_u32(&address, htonl(kStackAddress));
  ip4_addr_set_u32(&mask, 0xffffffff);
  ip4_addr_set_zero(&gateway);
  // `this` becomes the netif's state, from which Output gets back to the Loop. ip_input fits
  // because the packets come without a link-layer header.
  netif_add(
      &netif_, &address, &mask, &gateway, this,
      [](netif* device) -> err_t {
        device->name[0] = 't';
        device->name[1] = 'u';
        device->mtu = kTunMtu;
        device->mtu6 = kTunMtu;
        device->output = [](netif* self, pbuf* packet, const ip4_addr_t*) {
          return Output(self, packet);
        };
        device->output_ip6 = [](netif* self, pbuf* packet, const ip6_addr_t*) {
          return Output(self, packet);
        };
        return ERR_OK;
      },
      ip_input);
  // Its one IPv6 address stands, like the IPv4 one, for each captured packet's destination.
  netif_ip6_addr_set_state(&netif_, 0, IP6_ADDR_VALID);
  netif_set_default(&netif_);
  netif_set_link_up(&netif_);
  netif_set_up(&netif_);
}

// Only TCP and the hijacked DNS go into the stack: it would answer anything sent to its address.
// Other UDP goes to the NAT beside it.
bool TunStack::Loop::Admit(const std::uint8_t* packet, std::size_t size) {
  auto head = ReadPacketHead(packet, size);
  if (!head || size < head->header + 8) return false;
  const auto* transport = packet + head->header;
  std::uint16_t port = static_cast<std::uint16_t>(transport[2] << 8 | transport[3]);
  if (head->protocol == kTcp) {
    // The flags are in byte 13, past the 8 bytes checked above. The listener must exist before
    // lwIP sees the SYN, or lwIP would refuse the connection.
    if (size >= head->header + 14 && (transport[13] & kSyn)) EnsureListener(port);
    return true;
  }
  if (head->protocol != kUdp) return false;
  std::uint32_t destination = 0;
  // Bytes 16 to 19 are the destination in IPv4. In IPv6 they belong to the source, and the value
  // goes unused.
  std::memcpy(&destination, packet + 16, 4);
  bool hijacked = head->version == 4 ? options_.settings.Hijacks(ntohl(destination), port)
                                     : options_.settings.HijacksAnyAddress(port);
  if (hijacked) {
    EnsureDnsPort(port);
  } else if (auto datagram = ReadUdpPacket(packet, size)) {
    udp_->Input(std::move(*datagram));
  }
  return hijacked;
}

// lwIP accepts only what is addressed to its own address, so each packet's destination becomes
// that address for the moment it is read; every connection then keeps its own destination.
void TunStack::Loop::Input(const std::uint8_t* packet, std::size_t size) {
  if (!Admit(packet, size)) return;
  if ((packet[0] >> 4) == 4) {
    std::uint32_t destination = 0;
    std::memcpy(&destination, packet + 16, 4);
    // Writes the field directly: netif_set_ipaddr would treat this as a change of address and
    // abort the connections that use the old one.
    ip4_addr_set_u32(ip_2_ip4(&netif_.ip_addr), destination);
  } else {
    std::memcpy(ip_2_ip6(&netif_.ip6_addr[0])->addr, packet + 24, 16);
  }
  pbuf* data = pbuf_alloc(PBUF_RAW, static_cast<std::uint16_t>(size), PBUF_RAM);
  // Out of memory, the packet is lost as on a link; a TCP sender repeats it.
  if (!data) return;
  pbuf_take(data, packet, static_cast<std::uint16_t>(size));
  // lwIP takes over the pbuf here, so it must not be freed afterwards.
  netif_.input(data, &netif_);
}

// One listener per port serves all destinations, IPv4 and IPv6. A failure records nothing, so the
// next SYN to that port tries again.
void TunStack::Loop::EnsureListener(std::uint16_t port) {
  if (listeners_.contains(port)) return;
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (!pcb) return;
  if (tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
    tcp_close(pcb);
    return;
  }
  // On success tcp_listen frees `pcb` and returns a smaller one in its place; on failure `pcb` is
  // still ours to close.
  tcp_pcb* listener = tcp_listen(pcb);
  if (!listener) {
    tcp_close(pcb);
    return;
  }
  tcp_arg(listener, this);
  tcp_accept(listener, Accept);
  listeners_[port] = listener;
}

void TunStack::Loop::EnsureDnsPort(std::uint16_t port) {
  if (dns_ports_.contains(port)) return;
  udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
  if (!pcb) return;
  if (udp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
    udp_remove(pcb);
    return;
  }
  udp_recv(pcb, DnsQuery, this);
  dns_ports_[port] = pcb;
}

// Runs when the client's handshake is complete, before anything has been dialled. The client
// therefore sees a connection even if the dial fails later, and what it sends meanwhile waits in
// the bridge and the socket pair.
err_t TunStack::Loop::Accept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* self = static_cast<Loop*>(arg);
  if (err != ERR_OK || !pcb) return ERR_VAL;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    tcp_abort(pcb);
    // Tells lwIP that the pcb is gone; another result would let it use freed memory.
    return ERR_ABRT;
  }
  for (int fd : pair) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBridgeBuffer, sizeof kBridgeBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBridgeBuffer, sizeof kBridgeBuffer);
  }
  ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  auto bridge = std::make_unique<Bridge>();
  bridge->pcb = pcb;
  bridge->fd = pair[0];
  // lwIP keeps this raw pointer. The Bridge is on the heap, so moving its unique_ptr into the map
  // does not change it, and Drop clears it before erasing.
  tcp_arg(pcb, bridge.get());
  tcp_recv(pcb, Received);
  tcp_err(pcb, Failed);
  tcp_nagle_disable(pcb);
  self->bridges_[pair[0]] = std::move(bridge);

  // Copied out now, because the pcb must not be read from the connection's thread. The local
  // address is the captured packet's destination, as Input had put it on the netif.
  ConnectionInfo info{.type = "Tun",
                      .source_ip = IpText(pcb->remote_ip),
                      .source_port = pcb->remote_port,
                      .host = IpText(pcb->local_ip),
                      .port = pcb->local_port};
  self->threads_.Start(
      pair[1], [dial = self->options_.dial, real = self->options_.real_destination,
                &table = self->table_, &threads = self->threads_,
                info = std::move(info)](ConnectionThreads::Client& client) mutable {
        // Reached by an address of its own (not a fake-IP one, which stands for a name already), an
        // HTTP or TLS connection is routed by the name its first bytes ask for.
        if (SniffedPort(info.port) && real(info.host) == info.host) {
          if (auto name = PeekHost(client.fd(), kSniffWait)) info.host = *name;
        }
        auto routed = dial({.host = info.host,
                            .port = info.port,
                            .source_ip = info.source_ip,
                            .source_port = info.source_port});
        if (!routed) {
          spdlog::warn("[TCP] dial {}:{} failed: {}", info.host, info.port, routed.error().Text());
          return;
        }
        info.chains = routed->chains;
        info.rule = routed->rule;
        info.rule_payload = routed->rule_payload;
        threads.Relay(table, std::move(info), std::move(client), std::move(routed->stream));
      });
  return ERR_OK;
}

// No data means the client's FIN. Otherwise the bytes are copied and the pbuf freed, but
// tcp_recved waits until the socket has taken them: the receive window stays closed by that much,
// which bounds to_socket.
err_t TunStack::Loop::Received(void* arg, tcp_pcb*, pbuf* data, err_t) {
  auto* bridge = static_cast<Bridge*>(arg);
  if (!data) {
    bridge->client_done = true;
    return ERR_OK;
  }
  auto start = bridge->to_socket.size();
  bridge->to_socket.resize(start + data->tot_len);
  pbuf_copy_partial(data, bridge->to_socket.data() + start, data->tot_len, 0);
  pbuf_free(data);
  return ERR_OK;
}

void TunStack::Loop::Failed(void* arg, err_t) {
  auto* bridge = static_cast<Bridge*>(arg);
  bridge->pcb = nullptr;  // lwIP has freed it
  bridge->failed = true;
}

void TunStack::Loop::ReadSocket(Bridge& bridge) {
  if (!bridge.pcb || bridge.socket_done || !bridge.to_client.empty()) return;
  // Reads no more than lwIP can queue at the moment, so one tcp_write can usually take it all.
  std::size_t room = std::min<std::size_t>(tcp_sndbuf(bridge.pcb), kChunk);
  if (room == 0) return;
  bridge.to_client.resize(room);
  ssize_t n = ::recv(bridge.fd, bridge.to_client.data(), room, MSG_DONTWAIT);
  bridge.to_client.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (n == 0) bridge.socket_done = true;
  if (n < 0 && errno != EAGAIN && errno != EINTR) bridge.failed = true;
}

// Moves what waits on either side as far as it can go, and ends the connection once both
// directions have ended.
void TunStack::Loop::Settle(Bridge& bridge) {
  if (bridge.failed || !bridge.pcb) return Drop(bridge.fd, true);
  while (!bridge.to_socket.empty()) {
    ssize_t n = ::send(bridge.fd, bridge.to_socket.data(),
                       std::min(bridge.to_socket.size(), kChunk), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) return Drop(bridge.fd, true);
    bridge.to_socket.erase(0, static_cast<std::size_t>(n));
    // Reopens the client's window by exactly what the socket took; the send is limited to 0xffff,
    // so the count fits 16 bits.
    tcp_recved(bridge.pcb, static_cast<std::uint16_t>(n));
  }
  // The relay gets its end of file after the last byte, while the other direction stays open.
  if (bridge.client_done && bridge.to_socket.empty() && !bridge.socket_shut) {
    ::shutdown(bridge.fd, SHUT_WR);
    bridge.socket_shut = true;
  }
  if (!bridge.to_client.empty()) {
    auto length = std::min<std::size_t>({bridge.to_client.size(), tcp_sndbuf(bridge.pcb), 0xffff});
    // With no room, or when tcp_write fails, the bytes stay in to_client for a later turn. The
    // copy flag is needed because they are erased right after.
    if (length > 0 &&
        tcp_write(bridge.pcb, bridge.to_client.data(), static_cast<std::uint16_t>(length),
                  TCP_WRITE_FLAG_COPY) == ERR_OK) {
      bridge.to_client.erase(0, length);
    }
    tcp_output(bridge.pcb);
  }
  if (!bridge.socket_done || !bridge.to_client.empty()) return;
  if (bridge.socket_shut) return Drop(bridge.fd, false);
  if (!bridge.fin_sent) {
    // Closes the sending side alone, so the client can go on sending after the relay has finished.
    tcp_shutdown(bridge.pcb, 0, 1);
    bridge.fin_sent = true;
  }
}

// Forgets a connection: closed in order (lwIP finishes sending and its FIN), or reset.
void TunStack::Loop::Drop(int fd, bool reset) {
  auto it = bridges_.find(fd);
  if (it == bridges_.end()) return;
  if (tcp_pcb* pcb = it->second->pcb) {
    // The callbacks go first: tcp_abort calls the error callback, and after tcp_close the pcb
    // lives on to finish sending, when the Bridge no longer exists.
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_err(pcb, nullptr);
    if (reset || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  }
  ::close(fd);
  bridges_.erase(it);
}

void TunStack::Loop::DnsQuery(void* arg, udp_pcb* pcb, pbuf* data, const ip_addr_t* from,
                              std::uint16_t port) {
  auto* self = static_cast<Loop*>(arg);
  std::string query(data->tot_len, '\0');
  pbuf_copy_partial(data, query.data(), data->tot_len, 0);
  pbuf_free(data);
  // The check and the increment both run on the loop's thread and workers just decrement, so the
  // limit holds.
  if (*self->dns_in_flight_ >= kMaxDnsInFlight) {
    spdlog::warn("[DNS] too many queries at once; one dropped");
    return;
  }
  ++*self->dns_in_flight_;
  ip_addr_t client = *from;
  // Valid only during this callback, hence the copy. It is the server the client asked, and the
  // reply must come from it.
  ip_addr_t server = *ip_current_dest_addr();
  auto server_port = pcb->local_port;
  // answer_dns runs off the loop, so a slow answer holds up no packets. The worker passes `pcb`
  // and `device` on without touching them; the posted task uses them on the loop's thread.
  self->threads_.Run([answer_dns = self->options_.answer_dns, tasks = self->tasks_,
                      in_flight = self->dns_in_flight_, device = &self->netif_, query, client, port,
                      server, server_port, pcb] {
    auto answer = answer_dns(query, IpText(server), server_port);
    --*in_flight;
    if (!answer) {
      spdlog::warn("[DNS] query to {}:{} not answered: {}", IpText(server), server_port,
                   answer.error().Text());
      return;
    }
    // 28 is the 20-byte IPv4 header plus the 8-byte UDP header, which leaves 65507 bytes for an
    // answer.
    if (answer->size() > 0xffff - 28) return;
    tasks->Post([device, pcb, client, port, server, answer = std::move(*answer)] {
      pbuf* reply = pbuf_alloc(PBUF_TRANSPORT, static_cast<std::uint16_t>(answer.size()), PBUF_RAM);
      if (!reply) return;
      pbuf_take(reply, answer.data(), static_cast<std::uint16_t>(answer.size()));
      // The source is given explicitly, because by now the netif may carry the destination of
      // another packet.
      udp_sendto_if_src(pcb, reply, &client, port, device, &server);
      pbuf_free(reply);
    });
  });
}

// Tasks close first, so a late DNS answer cannot reach a pcb removed below. Connections are reset,
// as no loop is left to finish sending, and the netif goes last because the resets leave through
// it.
void TunStack::Loop::Shutdown() {
  tasks_->Close();
  udp_.reset();
  std::vector<int> fds;
  for (const auto& [fd, bridge] : bridges_) fds.push_back(fd);
  for (int fd : fds) Drop(fd, true);
  for (auto& [port, listener] : listeners_) tcp_close(listener);
  for (auto& [port, pcb] : dns_ports_) udp_remove(pcb);
  netif_remove(&netif_);
}

TunStack::TunStack(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

// The flag is released after the thread has ended, so a new stack cannot meet the old one inside
// lwIP.
TunStack::~TunStack() {
  loop_->Stop();
  stack_running = false;
}

Result<std::unique_ptr<TunStack>> TunStack::Start(Options options, ConnectionTable& table,
                                                  ConnectionThreads& threads) {
  // The exchange tests and claims in one step, so of two simultaneous calls one fails.
  if (stack_running.exchange(true)) return Fail("a TUN stack runs already");
  auto loop = std::make_unique<Loop>(std::move(options), table, threads);
  loop->Start();
  return std::unique_ptr<TunStack>(new TunStack(std::move(loop)));
}

}  // namespace refcore
