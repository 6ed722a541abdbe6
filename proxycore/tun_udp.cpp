/*
 * Parses captured IP packets into UDP datagrams, relays them over packet connections, and builds
 * the raw IP packets that carry the answers back. A datagram enters by `Input`, which queues it
 * and wakes the thread in `Run`. There `Send` finds or opens its flow through `FlowFor` and passes
 * it on, while `Answer` turns what a flow receives into a packet for the device. Only the queue
 * and the stop flag are shared with callers; the flows need no lock. A reply is described from the
 * client's side, so its `source` is the client and `WriteUdpPacket` swaps the two ends.
 */
#include "tun_udp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "dialer.h"
#include "stream.h"

namespace refcore {
namespace {

constexpr std::uint8_t kUdp = 17;
constexpr int kPollMs = 1000;  // how often idle flows are looked for

std::uint16_t Get16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

std::string AddressText(int family, const std::uint8_t* raw) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, raw, text, sizeof text);
  return text;
}

// The one's complement sum of 16-bit words, folded.
std::uint32_t Sum(std::string_view bytes, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    sum += static_cast<std::uint8_t>(bytes[i]) << 8 | static_cast<std::uint8_t>(bytes[i + 1]);
  }
  // An odd last byte is the high half of a word padded with zero. In a chained sum only the last
  // piece may therefore have an odd length; the addresses, 4 or 16 bytes, come first.
  if (bytes.size() % 2) sum += static_cast<std::uint8_t>(bytes.back()) << 8;
  return sum;
}

// Adds the carries back into the low 16 bits until none are left, then inverts: 0x1fffe folds to
// 0xffff and yields 0.
std::uint16_t Checksum(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

std::optional<PacketHead> ReadPacketHead(const std::uint8_t* packet, std::size_t size) {
  if (size < 20) return std::nullopt;
  if ((packet[0] >> 4) == 4) {
    // The low half of the first byte counts 32-bit words, so 5 means a header of 20 bytes and
    // anything less is malformed.
    std::size_t header = (packet[0] & 0x0f) * 4u;
    // The mask 0x3f leaves out the "don't fragment" bit (0x40), so an ordinary packet that carries
    // it still passes.
    bool fragment = ((packet[6] & 0x3f) | packet[7]) != 0;  // more fragments, or an offset
    if (fragment || header < 20 || size < header + 8) return std::nullopt;
    return PacketHead{4, header, packet[9]};
  }
  // 48 is the fixed 40-byte header plus 8 bytes of content. Byte 6 names what follows; an
  // extension header shows its own number there, which `ReadUdpPacket` refuses as not UDP.
  if ((packet[0] >> 4) == 6 && size >= 48) return PacketHead{6, 40, packet[6]};
  return std::nullopt;
}

std::optional<CapturedDatagram> ReadUdpPacket(const std::uint8_t* packet, std::size_t size) {
  auto head = ReadPacketHead(packet, size);
  if (!head || head->protocol != kUdp) return std::nullopt;
  bool v4 = head->version == 4;
  int family = v4 ? AF_INET : AF_INET6;
  CapturedDatagram out{.version = head->version,
                       .source = AddressText(family, packet + (v4 ? 12 : 8)),
                       .destination = AddressText(family, packet + (v4 ? 16 : 24))};
  std::size_t header = head->header;
  std::size_t length = Get16(packet + header + 4);
  // The UDP length counts its own 8-byte header and decides where the payload ends, so bytes after
  // it are ignored. With a 20-byte IP header and a length of 12, the packet needs 32 bytes and the
  // payload is 4.
  if (length < 8 || header + length > size) return std::nullopt;
  out.source_port = Get16(packet + header);
  out.destination_port = Get16(packet + header + 2);
  out.payload.assign(reinterpret_cast<const char*>(packet + header + 8), length - 8);
  return out;
}

std::string WriteUdpPacket(const CapturedDatagram& reply) {
  int family = reply.version == 6 ? AF_INET6 : AF_INET;
  std::size_t size = reply.version == 6 ? 16 : 4;
  std::string from(size, '\0'), to(size, '\0');
  ::inet_pton(family, reply.destination.c_str(), from.data());
  ::inet_pton(family, reply.source.c_str(), to.data());
  auto udp_length = static_cast<std::uint16_t>(8 + reply.payload.size());
  std::string udp;
  udp += BigEndian(reply.destination_port, 2);
  udp += BigEndian(reply.source_port, 2);
  udp += BigEndian(udp_length, 2);
  // The checksum field has to be zero while it is summed; bytes 6 and 7 are filled in afterwards.
  udp += BigEndian(0, 2);
  udp += reply.payload;
  // The pseudo-header: both addresses, the protocol and the UDP length.
  std::uint32_t sum = Sum(from, Sum(to, kUdp + udp_length));
  std::uint16_t checksum = Checksum(Sum(udp, sum));
  if (checksum == 0) checksum = 0xffff;  // zero means "no checksum", which IPv6 forbids
  udp[6] = static_cast<char>(checksum >> 8);
  udp[7] = static_cast<char>(checksum & 0xff);

  std::string packet;
  if (reply.version == 6) {
    packet = std::string("\x60\0\0\0", 4);
    packet += BigEndian(udp_length, 2);
    packet += static_cast<char>(kUdp);
    packet += static_cast<char>(64);  // hop limit
    packet += from + to;
  } else {
    packet = std::string("\x45\0", 2);
    packet += BigEndian(static_cast<std::uint16_t>(20 + udp_length), 2);
    packet += std::string("\0\0\0\0", 4);  // identification, flags, offset
    packet += static_cast<char>(64);       // time to live
    packet += static_cast<char>(kUdp);
    // The header checksum, zero while summed and then written to bytes 10 and 11. Unlike the UDP
    // one it covers just these 20 bytes.
    packet += std::string("\0\0", 2);
    packet += from + to;
    std::uint16_t header_sum = Checksum(Sum(packet));
    packet[10] = static_cast<char>(header_sum >> 8);
    packet[11] = static_cast<char>(header_sum & 0xff);
  }
  return packet + udp;
}

// One client's address and port, with a packet connection for each node its datagrams take.
struct UdpNat::Flow {
  int version = 4;
  std::string client;
  std::uint16_t client_port = 0;
  // Together with the client's address and port, this is what `FlowFor` looks a flow up by.
  std::string node;  // the node's name
  std::unique_ptr<PacketConn> conn;
  // Renewed by `Send` and `Answer` alike, so traffic in either direction keeps the flow open.
  std::chrono::steady_clock::time_point last_used;
  // Fake-IP destinations by port: answers from that port come back from the address the client
  // sent to, not from the name's real one.
  std::map<std::uint16_t, std::string> stand_ins;
};

UdpNat::UdpNat(int tun_fd, Router route, RealDestination real_destination)
    : tun_fd_(tun_fd),
      route_(std::move(route)),
      real_destination_(std::move(real_destination)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Started in the body, when the members `Run` uses are already initialized.
  thread_ = std::thread([this] { Run(); });
}

UdpNat::~UdpNat() {
  {
    // The flag is set before the wakeup, so the woken thread finds it and leaves. The join must
    // precede the close because the thread still polls and reads `wake_`, and it must precede the
    // destruction of the flows.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(wake_);
}

void UdpNat::Input(CapturedDatagram datagram) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(datagram));
  // Writes add up in the eventfd's counter, so a single read in `Run` clears several wakeups; the
  // whole queue is taken at the same time.
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void UdpNat::Run() {
  for (;;) {
    // Entry 0 is the eventfd and flow i sits at entry i + 1. The match holds because flows are
    // added and erased only after the answers have been read.
    std::vector<pollfd> polled = {{.fd = wake_, .events = POLLIN}};
    // Data a connection has already read no longer makes its descriptor readable, so the poll must
    // not wait for it.
    bool buffered = false;
    for (const auto& flow : flows_) {
      polled.push_back({.fd = flow->conn->fd(), .events = POLLIN});
      buffered = buffered || flow->conn->HasBuffered();
    }
    if (::poll(polled.data(), polled.size(), buffered ? 0 : kPollMs) < 0 && errno != EINTR) {
      spdlog::error("[UDP] TUN flows: poll: {}", std::strerror(errno));
      return;
    }
    std::vector<CapturedDatagram> arrived;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // The counter is cleared and the queue emptied under the lock `Input` takes, so no datagram
      // can be queued in between and lose its wakeup. Sending happens after the lock is released.
      std::uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
      arrived = std::exchange(queue_, {});
    }
    for (std::size_t i = 1; i < polled.size(); ++i) {
      auto& flow = *flows_[i - 1];
      // Calls `Answer` once per flow and pass; what stays buffered makes the next poll return at
      // once.
      if (polled[i].revents || flow.conn->HasBuffered()) Answer(flow);
    }
    for (const auto& datagram : arrived) Send(datagram);
    auto now = std::chrono::steady_clock::now();
    std::erase_if(flows_, [&](const std::unique_ptr<Flow>& flow) {
      return flow->conn->Closed() || now - flow->last_used > kUdpFlowIdle;
    });
  }
}

// Asks the rules anew for each datagram, since one client port can reach destinations that take
// different nodes. Null means the datagram is dropped, with the reason logged. The pointer
// survives growth of `flows_`, which holds pointers, but not the erasing in `Run`.
UdpNat::Flow* UdpNat::FlowFor(const CapturedDatagram& datagram, const std::string& destination) {
  Metadata connection{.host = destination,
                      .port = datagram.destination_port,
                      .network = Network::kUdp,
                      .source_ip = datagram.source,
                      .source_port = datagram.source_port};
  auto route = route_(connection);
  if (!route) {
    spdlog::warn("[UDP] {}:{}: {}", datagram.destination, datagram.destination_port,
                 route.error().Text());
    return nullptr;
  }
  auto known = std::ranges::find_if(flows_, [&](const std::unique_ptr<Flow>& flow) {
    return flow->client == datagram.source && flow->client_port == datagram.source_port &&
           flow->node == route->node.name;
  });
  if (known != flows_.end()) return known->get();
  // Checked after the lookup, so existing flows go on working when the limit is reached.
  if (flows_.size() >= kMaxUdpFlows) {
    spdlog::warn("[UDP] {} flows at once; a new one from {}:{} dropped", kMaxUdpFlows,
                 datagram.source, datagram.source_port);
    return nullptr;
  }
  spdlog::info("[UDP] {}:{} match {}({}) using {}", datagram.destination, datagram.destination_port,
               route->rule.empty() ? "None" : route->rule, route->rule_payload, route->node.name);
  auto conn = ListenPackets(route->node);
  if (!conn) {
    spdlog::warn("[UDP] {}:{} refused: {}", datagram.destination, datagram.destination_port,
                 conn.error().Text());
    return nullptr;
  }
  flows_.push_back(std::make_unique<Flow>(Flow{.version = datagram.version,
                                               .client = datagram.source,
                                               .client_port = datagram.source_port,
                                               .node = route->node.name,
                                               .conn = std::move(*conn)}));
  return flows_.back().get();
}

void UdpNat::Send(const CapturedDatagram& datagram) {
  auto destination = real_destination_(datagram.destination);
  auto* flow = FlowFor(datagram, destination);
  if (!flow) return;
  flow->last_used = std::chrono::steady_clock::now();
  if (destination != datagram.destination) {
    flow->stand_ins[datagram.destination_port] = datagram.destination;
  }
  auto sent = flow->conn->Send({.peer = {.host = destination, .port = datagram.destination_port},
                                .payload = datagram.payload});
  // A failed send costs this datagram only; the flow stays until it closes or falls idle.
  if (!sent) {
    spdlog::warn("[UDP] {}:{} via {}: {}", datagram.destination, datagram.destination_port,
                 flow->node, sent.error().Text());
  }
}

// An answer from any remote address and port goes back to the client it came for.
void UdpNat::Answer(Flow& flow) {
  auto received = flow.conn->Receive();
  if (!received) {
    spdlog::warn("[UDP] via {}: {}", flow.node, received.error().Text());
    return;
  }
  auto& datagram = *received;
  if (!datagram) return;  // not a whole datagram yet
  auto stand_in = flow.stand_ins.find(datagram->peer.port);
  auto from = stand_in != flow.stand_ins.end() ? stand_in->second : datagram->peer.host;
  // Large enough for either family; only the verdict of `inet_pton` is used. A host name, or an
  // IPv6 peer in an IPv4 flow, cannot be written as the packet's source address and is dropped.
  in6_addr probe{};
  int family = flow.version == 6 ? AF_INET6 : AF_INET;
  if (::inet_pton(family, from.c_str(), &probe) != 1) return;  // another family
  flow.last_used = std::chrono::steady_clock::now();
  auto packet = WriteUdpPacket({.version = flow.version,
                                .source = flow.client,
                                .source_port = flow.client_port,
                                .destination = from,
                                .destination_port = datagram->peer.port,
                                .payload = std::move(datagram->payload)});
  // A full device queue drops the packet, as a link would.
  (void)!::write(tun_fd_, packet.data(), packet.size());
}

}  // namespace refcore
