/*
 * Turns a node's type string into the outbound that implements it and hands the work over.
 * Dialling, UDP, checks and display texts all go through FindOutbound, so they agree on which
 * types exist. CheckServer and ConnectToServer handle a node's server address and put its name in
 * their errors.
 */
#include "dialer.h"

#include <array>
#include <cctype>

#include "outbounds.h"

namespace refcore {

using varnix::errors::Fail;
using varnix::errors::Quote;
using varnix::errors::Result;
using varnix::errors::Status;

namespace {

// A type missing here counts as unsupported. An entry may leave check or listen_packets null, but
// dial is called without a test and must be set.
constexpr std::array kOutbounds = {&kDirectOutbound, &kRejectOutbound,      &kSocks5Outbound,
                                   &kHttpOutbound,   &kShadowsocksOutbound, &kTrojanOutbound,
                                   &kVlessOutbound,  &kVmessOutbound};

// Returns the bare unexpected value, which converts to the Result of streams and of packet
// connections alike.
std::unexpected<varnix::errors::Error> Unsupported(const Proxy& node) {
  return Fail("proxy " + Quote(node.name) + ": type " + Quote(node.type) +
              " is not supported by this core");
}

}  // namespace

const Outbound* FindOutbound(std::string_view type) {
  for (const auto* outbound : kOutbounds) {
    if (outbound->type == type) return outbound;
  }
  return nullptr;
}

// An unknown type passes, as does one without a check; it fails only once dialled.
Status CheckNode(const Proxy& node) {
  const auto* outbound = FindOutbound(node.type);
  return outbound && outbound->check ? outbound->check(node) : Status{};
}

std::string TypeName(std::string_view type) {
  if (const auto* outbound = FindOutbound(type)) return std::string(outbound->display_name);
  std::string out(type);
  // An unknown "foo" shows as "Foo". The cast to unsigned char matters because toupper is
  // undefined for negative values.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string NoAnswer(const Proxy& node, std::chrono::milliseconds waited) {
  std::string text = "proxy " + Quote(node.name) + " (" + TypeName(node.type) +
                     ") sent nothing back within " + std::to_string(waited.count()) + " ms";
  const auto* outbound = FindOutbound(node.type);
  if (outbound && !outbound->silence_hint.empty()) {
    text += ": " + std::string(outbound->silence_hint);
  }
  return text;
}

Result<std::unique_ptr<Stream>> Dial(const Proxy& node, const Endpoint& to) {
  const auto* outbound = FindOutbound(node.type);
  if (!outbound) return Unsupported(node);
  return outbound->dial(node, to);
}

Result<std::unique_ptr<PacketConn>> ListenPackets(const Proxy& node) {
  const auto* outbound = FindOutbound(node.type);
  if (!outbound) return Unsupported(node);
  // UDP needs both an outbound that implements it and the node's udp flag; "direct" is exempt from
  // the flag.
  if (!outbound->listen_packets || (node.type != "direct" && !node.udp)) {
    return Fail("proxy " + Quote(node.name) + " (" + std::string(outbound->display_name) +
                ") does not carry UDP");
  }
  return outbound->listen_packets(node);
}

Status CheckServer(const Proxy& node) {
  if (node.server.empty() || node.port == 0) {
    return Fail("proxy " + Quote(node.name) + ": needs server and port");
  }
  return {};
}

Result<Socket> ConnectToServer(const Proxy& node) {
  auto socket = ConnectTcp(node.server, node.port);
  if (!socket) return Fail("proxy " + Quote(node.name) + ": " + socket.error().Text());
  return socket;
}

}  // namespace refcore
