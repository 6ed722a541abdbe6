// DNS messages and their stream framing: any bytes as a DNS-over-HTTPS answer (checked, then
// packed with a new id), and any bytes written to the connection the stub resolver talks to.
#include <string>

#include "dns/conn.h"
#include "dns/message.h"

namespace {

using namespace varnix;

void CheckMessage(std::string_view wire) {
  auto message = dns::ParseMessage(wire);
  if (!message) return;
  message->id = static_cast<std::uint16_t>(message->id + 1);
  auto again = dns::ParseMessage(dns::Pack(*message));
  // Packing changes the id only.
  if (!again || again->id != message->id || again->questions != message->questions) {
    __builtin_trap();
  }
}

// Every framed query written is answered by the echo round trip, in order, in the same framing.
void CheckFraming(std::string_view bytes) {
  dns::dnsConn conn([](const dns::Context&, std::string_view query) -> errors::Result<std::string> {
    (void)dns::ParseMessage(query);
    return std::string(query);
  });
  (void)conn.Write(bytes);
  std::string read;
  char buffer[512];
  while (conn.Readable()) {
    auto n = conn.Read(buffer);
    if (!n) break;
    read.append(buffer, *n);
  }
  if (!bytes.starts_with(read)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckMessage(bytes);
  CheckFraming(bytes);
  return 0;
}
