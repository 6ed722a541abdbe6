// What reaches the core from the network and the TUN device: SOCKS5 addresses (in requests and
// UDP headers), captured UDP packets, DNS queries answered from the fake-IP range, the DNS
// messages the resolver reads (queries, and nameservers' answers it takes addresses from), and the
// first bytes of captured connections (TLS ClientHellos, HTTP heads).
#include <string_view>

#include "dns_wire.h"
#include "fake_ip.h"
#include "sniff.h"
#include "socks_address.h"
#include "tun_udp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static refcore::FakeIpPool pool({.network = 0xC6120000, .bits = 16},
                                  {.network = 0xC6120000, .bits = 30});
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)refcore::DecodeSocksAddress(text);
  if (auto datagram = refcore::ReadUdpPacket(data, size)) {
    (void)refcore::WriteUdpPacket(*datagram);
  }
  (void)refcore::FakeIpAnswer(pool, {"+.lan"}, text);
  if (auto message = refcore::ReadDnsMessage(text)) {
    (void)refcore::MakeDnsAnswer(*message, refcore::kDnsNoError, message->addresses, message->ttl);
  }
  (void)refcore::SniffHost(text);
  return 0;
}
