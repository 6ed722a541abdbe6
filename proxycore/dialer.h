// One interface to every kind of node: each node type is an `Outbound` in a file of its own
// (outbound_*.cpp), found here by the profile's "type". A type no outbound knows still loads
// with the profile; only dialling it fails, naming the type.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "profile.h"
#include "stream.h"

namespace refcore {

struct Outbound {
  std::string_view type;          // the profile's "type"
  std::string_view display_name;  // the controller's "type"
  // The node's keys this type needs, checked when the profile loads.
  varnix::errors::Status (*check)(const Proxy& node);
  varnix::errors::Result<std::unique_ptr<Stream>> (*dial)(const Proxy& node, const Endpoint& to);
  // What a node of this type that never answers most likely means, for the error shown.
  std::string_view silence_hint;
  // Nothing where the type carries no UDP.
  varnix::errors::Result<std::unique_ptr<PacketConn>> (*listen_packets)(const Proxy& node);
};

// The outbound of a profile type; nullptr when no outbound knows it.
const Outbound* FindOutbound(std::string_view type);
// The checks of the node's type; a type no outbound knows passes.
varnix::errors::Status CheckNode(const Proxy& node);
// The controller's name of a node's type: "Shadowsocks" for "ss"; an unknown one capitalised.
std::string TypeName(std::string_view type);

// The error of a node that sent nothing back within `waited`.
std::string NoAnswer(const Proxy& node, std::chrono::milliseconds waited);

// A stream to `to` through the node.
varnix::errors::Result<std::unique_ptr<Stream>> Dial(const Proxy& node, const Endpoint& to);
// A packet connection through the node, where its type and its "udp" key allow.
varnix::errors::Result<std::unique_ptr<PacketConn>> ListenPackets(const Proxy& node);

}  // namespace refcore
