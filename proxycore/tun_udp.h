// UDP captured by the TUN device, with endpoint-independent mapping: each flow (the client's
// address and port) gets one packet connection per node the rules choose for its destinations,
// and answers from any remote address and port reach the client, written to the device as
// packets of their own. Flows idle for `kUdpFlowIdle` are closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mixed_listener.h"

namespace refcore {

inline constexpr std::chrono::seconds kUdpFlowIdle{60};
inline constexpr std::size_t kMaxUdpFlows = 512;

// A captured datagram: where it came from and went, as IP literals, and its payload.
struct CapturedDatagram {
  int version = 4;  // 4 or 6
  std::string source;
  std::uint16_t source_port = 0;
  std::string destination;
  std::uint16_t destination_port = 0;
  std::string payload;
};

// Where a captured packet's header ends and what it carries: IPv4, or IPv6 without extension
// headers (those, like fragments, are not captured); nothing for anything else, or for a packet
// without room for the first 8 bytes of what it carries.
struct PacketHead {
  int version = 0;
  std::size_t header = 0;
  std::uint8_t protocol = 0;
};
std::optional<PacketHead> ReadPacketHead(const std::uint8_t* packet, std::size_t size);

// The datagram of an IPv4 or IPv6 packet that carries UDP (no IPv6 extension headers, no
// fragments); nothing for anything else.
std::optional<CapturedDatagram> ReadUdpPacket(const std::uint8_t* packet, std::size_t size);
// The packet that carries `datagram` from its destination back to its source: a reply's header
// with both checksums.
std::string WriteUdpPacket(const CapturedDatagram& reply);

class UdpNat {
 public:
  // The destination a captured address stands for (a fake-IP address's name), or the address.
  using RealDestination = std::function<std::string(const std::string& address)>;
  // Writes reply packets to `tun_fd` (which must outlive this); `route` chooses each flow's node.
  UdpNat(int tun_fd, Router route, RealDestination real_destination);
  ~UdpNat();  // closes every flow
  UdpNat(const UdpNat&) = delete;
  UdpNat& operator=(const UdpNat&) = delete;

  // Hands over a captured datagram; it is sent on from the NAT's own thread.
  void Input(CapturedDatagram datagram);

 private:
  struct Flow;
  void Run();
  void Send(const CapturedDatagram& datagram);
  void Answer(Flow& flow);
  Flow* FlowFor(const CapturedDatagram& datagram, const std::string& destination);

  int tun_fd_;
  Router route_;
  RealDestination real_destination_;
  int wake_;
  std::mutex mutex_;
  std::vector<CapturedDatagram> queue_;       // under mutex_
  bool stopping_ = false;                     // under mutex_
  std::vector<std::unique_ptr<Flow>> flows_;  // the NAT thread's own
  std::thread thread_;
};

}  // namespace refcore
