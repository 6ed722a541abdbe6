// The reference core's profile: the YAML keys it understands, read into plain structs.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dns_settings.h"
#include "errors/errors.h"
#include "rule_set.h"
#include "rules.h"
#include "tun_settings.h"

namespace refcore {

// One outbound node, of a type dialer.h knows or of one this core cannot dial; each type uses
// the keys it needs.
struct Proxy {
  std::string name;
  std::string type;
  std::string server;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  std::string cipher;  // ss, vmess
  bool udp = false;    // the node carries UDP too
  std::string uuid;    // vless, vmess: the user's id
  std::string flow;    // vless: an extension this core does not speak
  // vless, vmess: TLS under the protocol ("tls"), and the transport ("network": "tcp" or "ws")
  // with the WebSocket's path and request headers ("ws-opts", or the older "ws-path" and
  // "ws-headers").
  bool tls = false;
  std::string network;
  std::string ws_path;
  std::vector<std::pair<std::string, std::string>> ws_headers;
  // TLS: the name the server is asked for and checked against (default: the server), whether
  // its certificate goes unchecked, and the protocols offered.
  std::string sni;
  bool skip_cert_verify = false;
  std::vector<std::string> alpn;
};

// A proxy group; only "select" groups exist here.
struct Group {
  std::string name;
  std::string type;  // select, url-test, fallback, load-balance or relay
  std::vector<std::string> members;
  // url-test, fallback and load-balance: the members' delay test, every `interval` (0: only
  // when asked through the controller); `lazy` groups are tested only while connections use them.
  std::string url;
  std::chrono::seconds interval{0};
  bool lazy = true;
  int tolerance_ms = 0;                         // url-test: the lead a faster member needs
  std::string strategy = "consistent-hashing";  // load-balance: or round-robin
};

// Test switches: from the profile's "refcore" mapping or the environment (README.md).
struct Behaviour {
  bool silent_controller = false;  // accept controller connections, never answer
  std::string refuse_config;       // non-empty: PUT "/configs" is refused with this message
  std::string refuse_tun;          // non-empty: a PATCH that touches "tun" is refused with this
  bool tun_unavailable = false;    // TUN stays off, as on a machine where no device can be made
};

// A rule provider: where its set comes from, and the set RULE-SET rules share.
struct RuleProvider {
  std::string name;
  std::string type;  // file, http or inline
  std::string path;  // file: the set; http: its cached copy (relative: to the core's home)
  std::string url;   // http
  std::chrono::seconds interval{0};  // http: read again this often; 0: at start only
  bool yaml = true;                  // format: yaml ("payload:") or text (a line each)
  std::shared_ptr<RuleSet> set;
};

struct Profile {
  std::uint16_t mixed_port = 0;
  std::string mode = "rule";  // lower case: rule, global, direct
  nlohmann::json tun = nlohmann::json::object();
  std::string external_controller;
  std::string secret;
  std::vector<Proxy> proxies;  // the built-in DIRECT and REJECT first
  std::vector<Group> groups;
  std::vector<Rule> rules;
  std::vector<RuleProvider> rule_providers;
  DnsSettings dns;  // "dns" and "hosts"
  Behaviour behaviour;
  // What was loaded but cannot work as written (rules of types this core does not know are
  // skipped); the core logs each once when it takes the profile.
  std::vector<std::string> warnings;

  const Proxy* FindProxy(std::string_view name) const;
  const Group* FindGroup(std::string_view name) const;
};

// Parses a profile; a profile that is not a YAML mapping, or whose keys are malformed, fails with
// a message that says where.
varnix::errors::Result<Profile> ParseProfile(const std::string& text);

// The switches of the environment, laid over those of a profile.
Behaviour ApplyEnvironment(Behaviour behaviour);

// "rule" for "Rule" and so on; an unknown mode fails.
varnix::errors::Result<std::string> NormaliseMode(std::string_view mode);

}  // namespace refcore
