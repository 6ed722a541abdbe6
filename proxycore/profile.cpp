/*
 * Turns a profile's YAML text into a Profile and stops at the first malformed key with a message
 * that names the place. ParseProfile loads the text and hands the root to ParseMapping, which
 * fills one Profile in a fixed order: proxies and groups, then rule providers, then rules, then
 * DNS, because later sections look up names that earlier ones added. Linking a RULE-SET rule to
 * its provider's set happens as the rule is read. CheckReferences runs last, when the names it
 * looks for are all in. Problems that need not stop the profile go to `warnings`.
 */
#include "profile.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include "dialer.h"

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Quote;
using varnix::errors::Result;

// A missing key, a null, and a list or mapping under the key all give an empty string, so a caller
// that must have the value tests for empty, as ParseProxy does for the name.
std::string Text(const YAML::Node& node, const char* key) {
  const auto value = node[key];
  return value && value.IsScalar() ? value.as<std::string>() : std::string();
}

Result<std::uint16_t> Port(const YAML::Node& node, const std::string& where) {
  if (!node) return 0;
  int port = -1;
  // The bounds are tested on an int, before the cast: 70000 put straight into 16 bits would wrap
  // to 4464.
  if (!node.IsScalar() || !YAML::convert<int>::decode(node, port) || port < 0 || port > 65535) {
    return Fail(where + ": not a port number");
  }
  return static_cast<std::uint16_t>(port);
}

// A YAML value as JSON, for the "tun" section the controller reports back.
nlohmann::json ToJson(const YAML::Node& node) {
  if (node.IsMap()) {
    auto out = nlohmann::json::object();
    for (const auto& item : node) out[item.first.as<std::string>()] = ToJson(item.second);
    return out;
  }
  if (node.IsSequence()) {
    auto out = nlohmann::json::array();
    for (const auto& item : node) out.push_back(ToJson(item));
    return out;
  }
  if (!node.IsScalar()) return nullptr;
  bool flag = false;
  long long number = 0;
  // yaml-cpp gives a quoted scalar the tag "!", and such a value stays text: a plain 1500 becomes
  // a JSON number, a quoted one a JSON string. The boolean is tried before the number, and what is
  // neither, such as 1.5, is kept as text.
  if (node.Tag() != "!" && YAML::convert<bool>::decode(node, flag)) return flag;
  if (node.Tag() != "!" && YAML::convert<long long>::decode(node, number)) return number;
  return node.as<std::string>();
}

// The WebSocket's path and request headers: "ws-opts" {path, headers}, or the older "ws-path" and
// "ws-headers" that some providers' profiles still carry ("ws-opts" wins where both are given).
varnix::errors::Status ParseWebSocketKeys(const YAML::Node& node, Proxy& proxy) {
  auto bad = [&](const std::string& what) {
    return Fail("proxy " + Quote(proxy.name) + ": " + what);
  };
  const auto ws = node["ws-opts"];
  if (ws && !ws.IsMap()) return bad("ws-opts is not a mapping");
  // The choice is made once for both keys: beside a "ws-opts" that has only a path, a "ws-headers"
  // is not read.
  const bool old_keys = !ws;
  proxy.ws_path = old_keys ? Text(node, "ws-path") : Text(ws, "path");
  const std::string headers_key = old_keys ? "ws-headers" : "ws-opts headers";
  const auto headers = old_keys ? node["ws-headers"] : ws["headers"];
  if (!headers) return {};
  if (!headers.IsMap()) return bad(headers_key + " is not a mapping");
  for (const auto& header : headers) {
    if (!header.first.IsScalar() || !header.second.IsScalar()) {
      return bad(headers_key + ": a name or value is not text");
    }
    proxy.ws_headers.emplace_back(header.first.as<std::string>(), header.second.as<std::string>());
  }
  return {};
}

// The keys of vless and vmess nodes: the user's id, vmess's alterId, and the transport.
varnix::errors::Status ParseV2rayKeys(const YAML::Node& node, Proxy& proxy) {
  // ParseProxy calls this for a node of any type, so a bad alterId or "ws-opts" fails an ss entry
  // too. Missing text keys just leave their fields empty.
  proxy.uuid = Text(node, "uuid");
  proxy.flow = Text(node, "flow");
  // Any alterId is spoken as 0, the AEAD header, which servers take whatever theirs is.
  if (const auto alter_id = node["alterId"]) {
    // The number is checked and then dropped: an alterId of 64 is accepted and leaves no trace in
    // `proxy`.
    int number = 0;
    if (!alter_id.IsScalar() || !YAML::convert<int>::decode(alter_id, number) || number < 0) {
      return Fail("proxy " + Quote(proxy.name) + ": alterId is not a number");
    }
  }
  proxy.network = ToLower(Text(node, "network"));
  return ParseWebSocketKeys(node, proxy);
}

// The name is read first because the later messages quote it, and an entry without one fails at
// once. CheckNode gets the proxy only after its keys have been read.
Result<Proxy> ParseProxy(const YAML::Node& node) {
  if (!node.IsMap()) return Fail("proxies: an entry is not a mapping");
  Proxy proxy{.name = Text(node, "name"), .type = ToLower(Text(node, "type"))};
  if (proxy.name.empty()) return Fail("proxies: an entry has no name");
  proxy.server = Text(node, "server");
  auto port = Port(node["port"], "proxy " + Quote(proxy.name));
  if (!port) return std::unexpected(port.error());
  proxy.port = *port;
  proxy.username = Text(node, "username");
  proxy.password = Text(node, "password");
  proxy.cipher = ToLower(Text(node, "cipher"));
  proxy.sni = Text(node, "sni");
  if (proxy.sni.empty()) proxy.sni = Text(node, "servername");
  // Each key is paired with the address of the flag it sets, so one loop reads all three. An
  // absent key leaves the default of false; a present one that does not read as a boolean, even an
  // empty one, fails the profile.
  for (auto [key, flag] : {std::pair{"udp", &proxy.udp},
                           {"skip-cert-verify", &proxy.skip_cert_verify},
                           {"tls", &proxy.tls}}) {
    if (const auto value = node[key]; value && !YAML::convert<bool>::decode(value, *flag)) {
      return Fail("proxy " + Quote(proxy.name) + ": " + key + " is not a boolean");
    }
  }
  if (const auto alpn = node["alpn"]) {
    if (!alpn.IsSequence()) return Fail("proxy " + Quote(proxy.name) + ": alpn is not a list");
    for (const auto& item : alpn) proxy.alpn.push_back(item.as<std::string>());
  }
  if (auto ok = ParseV2rayKeys(node, proxy); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckNode(proxy); !ok) return std::unexpected(ok.error());
  return proxy;
}

// A whole number of at least 0 under `key`, or `fallback` when the key is absent.
Result<int> Count(const YAML::Node& node, const char* key, int fallback, const std::string& where) {
  const auto value = node[key];
  if (!value) return fallback;
  int number = -1;
  if (!value.IsScalar() || !YAML::convert<int>::decode(value, number) || number < 0) {
    return Fail(where + ": " + key + " is not a whole number");
  }
  return number;
}

// Checks the shape of a group but not whether its members exist: a member may be a group further
// down the list, so CheckReferences looks at the names once the whole profile is read.
Result<Group> ParseGroup(const YAML::Node& node) {
  if (!node.IsMap()) return Fail("proxy-groups: an entry is not a mapping");
  Group group{.name = Text(node, "name"), .type = ToLower(Text(node, "type"))};
  if (group.name.empty()) return Fail("proxy-groups: an entry has no name");
  auto where = "group " + Quote(group.name);
  static const std::vector<std::string> kTypes = {"select", "url-test", "fallback", "load-balance",
                                                  "relay"};
  if (std::ranges::find(kTypes, group.type) == kTypes.end()) {
    return Fail(where + ": unsupported type " + Quote(group.type));
  }
  const auto members = node["proxies"];
  if (!members || !members.IsSequence() || members.size() == 0) {
    return Fail(where + ": needs a list of proxies");
  }
  for (const auto& member : members) {
    if (!member.IsScalar()) return Fail(where + ": a member is not a name");
    group.members.push_back(member.as<std::string>());
  }
  group.url = Text(node, "url");
  auto interval = Count(node, "interval", 0, where);
  auto tolerance = Count(node, "tolerance", 0, where);
  if (!interval) return std::unexpected(interval.error());
  if (!tolerance) return std::unexpected(tolerance.error());
  group.interval = std::chrono::seconds(*interval);
  group.tolerance_ms = *tolerance;
  if (const auto lazy = node["lazy"]; lazy && !YAML::convert<bool>::decode(lazy, group.lazy)) {
    return Fail(where + ": lazy is not a boolean");
  }
  // An absent strategy keeps the default of Group, which passes the test below. That test runs for
  // groups of any type, so a misspelt strategy on a select group fails the profile as well.
  if (const auto strategy = Text(node, "strategy"); !strategy.empty()) group.strategy = strategy;
  if (group.strategy != "consistent-hashing" && group.strategy != "round-robin") {
    return Fail(where + ": unsupported strategy " + Quote(group.strategy));
  }
  return group;
}

// Every name a group or rule points at must exist.
varnix::errors::Status CheckReferences(const Profile& profile) {
  auto known = [&](const std::string& name) {
    return profile.FindProxy(name) || profile.FindGroup(name);
  };
  for (const auto& group : profile.groups) {
    for (const auto& member : group.members) {
      if (!known(member)) {
        return Fail("group " + Quote(group.name) + ": unknown member " + Quote(member));
      }
    }
  }
  // Only the outer rule's target is looked up: the operands of AND, OR and NOT come from
  // ParseCondition, which gives them none.
  for (const auto& rule : profile.rules) {
    if (!known(rule.target)) return Fail("rule target " + Quote(rule.target) + " not found");
  }
  return {};
}

// The sets RULE-SET rules (also inside logical rules) name, from the profile's providers.
varnix::errors::Status LinkRuleSets(Rule& rule, const Profile& profile) {
  for (auto& operand : rule.operands) {
    if (auto ok = LinkRuleSets(operand, profile); !ok) return ok;
  }
  if (rule.kind != Rule::Kind::kRuleSet) return {};
  auto provider = std::ranges::find(profile.rule_providers, rule.payload, &RuleProvider::name);
  if (provider == profile.rule_providers.end()) {
    return Fail("rule set " + Quote(rule.payload) + " is not among the rule-providers");
  }
  // The rule shares the set object, not a copy of its content, so entries that a later
  // RuleSet::Load brings in reach the rule without linking it again.
  rule.set = provider->set;
  return {};
}

// "rule-providers": name to {type, behavior, path, url, interval, format, payload}.
varnix::errors::Status ParseRuleProviders(const YAML::Node& providers, Profile& profile) {
  if (!providers) return {};
  if (!providers.IsMap()) return Fail("rule-providers: not a mapping");
  for (const auto& item : providers) {
    RuleProvider provider{.name = item.first.as<std::string>()};
    const auto& node = item.second;
    auto where = "rule provider " + Quote(provider.name);
    if (!node.IsMap()) return Fail(where + ": not a mapping");
    provider.type = ToLower(Text(node, "type"));
    provider.path = Text(node, "path");
    provider.url = Text(node, "url");
    auto interval = Count(node, "interval", 0, where);
    if (!interval) return std::unexpected(interval.error());
    provider.interval = std::chrono::seconds(*interval);
    auto format = ToLower(Text(node, "format"));
    if (format != "" && format != "yaml" && format != "text") {
      return Fail(where + ": unsupported format " + Quote(format));
    }
    provider.yaml = format != "text";
    auto behavior = ToLower(Text(node, "behavior"));
    static const std::map<std::string, RuleSet::Behavior> kBehaviors = {
        {"domain", RuleSet::Behavior::kDomain},
        {"ipcidr", RuleSet::Behavior::kIpCidr},
        {"classical", RuleSet::Behavior::kClassical}};
    // Unlike format, behavior has no default: an absent one reads as an empty string, is not in
    // the table and fails.
    if (!kBehaviors.contains(behavior))
      return Fail(where + ": unsupported behavior " + Quote(behavior));
    provider.set = std::make_shared<RuleSet>(provider.name, kBehaviors.at(behavior));
    // Only an inline set is filled here. For file and http providers the code checks that the keys
    // they need are present, and the set stays empty until Load is called on it.
    if (provider.type == "inline") {
      std::string text;
      for (const auto& entry : node["payload"]) {
        if (!entry.IsScalar()) return Fail(where + ": a payload entry is not a line of text");
        // The entries are joined into one text, a line each, and Load reads them as it reads a
        // text set: quotes around an entry are stripped, and one that starts with "#" is dropped
        // as a remark.
        text += entry.as<std::string>() + "\n";
      }
      if (auto ok = provider.set->Load(text, false); !ok) return ok;
    } else if ((provider.type != "file" && provider.type != "http") || provider.path.empty() ||
               (provider.type == "http" && provider.url.empty())) {
      return Fail(where + ": needs type file (with path), http (with url and path) or inline");
    }
    profile.rule_providers.push_back(std::move(provider));
  }
  return {};
}

// Whether a rule asks the country database (GEOIP of a country; "LAN" needs no data).
bool NeedsCountries(const Rule& rule) {
  // The payload can be compared with "lan" as it stands because MakeRule has put it in lower case.
  // Operands are searched too, since a GEOIP may sit inside an AND, OR or NOT.
  return (rule.kind == Rule::Kind::kGeoIp && rule.payload != "lan") ||
         std::any_of(rule.operands.begin(), rule.operands.end(), NeedsCountries);
}

// The rules in order; a rule of a type this core does not know is skipped with a warning, so
// that the rest of a provider's profile still routes as its author meant.
varnix::errors::Status ParseRules(const YAML::Node& rules, Profile& profile) {
  bool uses_countries = false;
  for (const auto& node : rules) {
    if (!node.IsScalar()) return Fail("rules: an entry is not a line of text");
    auto line = node.as<std::string>();
    auto rule = ParseRule(line);
    if (!rule) return std::unexpected(rule.error());
    // This test must come before LinkRuleSets: a logical rule that is skipped may name a set that
    // does not exist, which would otherwise fail the whole profile.
    if (rule->kind == Rule::Kind::kUnsupported) {
      profile.warnings.push_back("rule " + Quote(line) + " skipped: its type is not supported");
      continue;
    }
    if (auto linked = LinkRuleSets(*rule, profile); !linked) return linked;
    uses_countries |= NeedsCountries(*rule);
    profile.rules.push_back(std::move(*rule));
  }
  if (auto problem = CountryDatabaseProblem(); uses_countries && !problem.empty()) {
    profile.warnings.push_back("GEOIP rules match no address: " + problem);
  }
  return {};
}

Result<Behaviour> ParseBehaviour(const YAML::Node& node) {
  Behaviour behaviour;
  if (!node) return behaviour;
  if (!node.IsMap()) return Fail("refcore: not a mapping");
  if (const auto silent = node["silent-controller"]) {
    if (!YAML::convert<bool>::decode(silent, behaviour.silent_controller)) {
      return Fail("refcore: silent-controller is not a boolean");
    }
  }
  if (const auto unavailable = node["tun-unavailable"]) {
    if (!YAML::convert<bool>::decode(unavailable, behaviour.tun_unavailable)) {
      return Fail("refcore: tun-unavailable is not a boolean");
    }
  }
  behaviour.refuse_config = Text(node, "refuse-config");
  behaviour.refuse_tun = Text(node, "refuse-tun");
  return behaviour;
}

Result<Profile> ParseMapping(const YAML::Node& root) {
  if (!root.IsMap()) return Fail("profile is not a mapping");
  Profile profile;
  auto port = Port(root["mixed-port"], "mixed-port");
  if (!port) return std::unexpected(port.error());
  profile.mixed_port = *port;
  if (const auto mode = root["mode"]) {
    // A mode that is not a scalar is passed on as an empty string, so NormaliseMode reports it as
    // unknown. Without the key the default "rule" stays.
    auto normal = NormaliseMode(mode.IsScalar() ? mode.as<std::string>() : std::string());
    if (!normal) return std::unexpected(normal.error());
    profile.mode = *normal;
  }
  if (const auto tun = root["tun"]) profile.tun = ToJson(tun);
  // An absent section passes, because `tun` starts as an empty JSON object; a list, a plain value
  // or a "tun:" with nothing after it does not.
  if (!profile.tun.is_object()) return Fail("tun: not a mapping");
  profile.external_controller = Text(root, "external-controller");
  profile.secret = Text(root, "secret");
  // The built-in nodes go in before the profile's own, so the duplicate tests below also refuse a
  // node or group called DIRECT or REJECT. Names are compared with their case, so "direct" is a
  // different name.
  profile.proxies = {{.name = "DIRECT", .type = "direct"}, {.name = "REJECT", .type = "reject"}};
  for (const auto& node : root["proxies"]) {
    auto proxy = ParseProxy(node);
    if (!proxy) return std::unexpected(proxy.error());
    if (profile.FindProxy(proxy->name)) return Fail("duplicate proxy " + Quote(proxy->name));
    profile.proxies.push_back(*proxy);
  }
  for (const auto& node : root["proxy-groups"]) {
    auto group = ParseGroup(node);
    if (!group) return std::unexpected(group.error());
    // Proxies and groups share one space of names, since group members and rule targets name
    // either without saying which.
    if (profile.FindProxy(group->name) || profile.FindGroup(group->name)) {
      return Fail("duplicate name " + Quote(group->name));
    }
    profile.groups.push_back(*group);
  }
  if (auto ok = ParseRuleProviders(root["rule-providers"], profile); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = ParseRules(root["rules"], profile); !ok) return std::unexpected(ok.error());
  auto routable = [&](const std::string& name) {
    return profile.FindProxy(name) || profile.FindGroup(name);
  };
  if (auto ok =
          ParseDnsSettings(root["dns"], root["hosts"], routable, profile.dns, profile.warnings);
      !ok) {
    return std::unexpected(ok.error());
  }
  auto behaviour = ParseBehaviour(root["refcore"]);
  if (!behaviour) return std::unexpected(behaviour.error());
  profile.behaviour = *behaviour;
  if (auto ok = CheckReferences(profile); !ok) return std::unexpected(ok.error());
  return profile;
}

}  // namespace

// A linear search by exact name, null when there is none. The pointer goes into the `proxies`
// vector, so adding a node can leave it dangling.
const Proxy* Profile::FindProxy(std::string_view name) const {
  auto it =
      std::find_if(proxies.begin(), proxies.end(), [&](const Proxy& p) { return p.name == name; });
  return it == proxies.end() ? nullptr : &*it;
}

const Group* Profile::FindGroup(std::string_view name) const {
  auto it =
      std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.name == name; });
  return it == groups.end() ? nullptr : &*it;
}

// Turns yaml-cpp's exceptions into a failed Result. They come from bad syntax in the text and also
// from the `as` conversions in the helpers, which throw when a list or mapping stands where text
// is wanted.
Result<Profile> ParseProfile(const std::string& text) {
  try {
    return ParseMapping(YAML::Load(text));
  } catch (const YAML::Exception& e) {
    return Fail(std::string("parse profile: ") + e.what());
  }
}

Behaviour ApplyEnvironment(Behaviour behaviour) {
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  std::string silent = ToLower(env("REFCORE_SILENT_CONTROLLER"));
  // The environment can switch this on but not off: with "0" or "false" here, a true from the
  // profile stays. An empty text variable below likewise leaves the profile's message in place.
  if (silent == "1" || silent == "true") behaviour.silent_controller = true;
  std::string unavailable = ToLower(env("REFCORE_TUN_UNAVAILABLE"));
  if (unavailable == "1" || unavailable == "true") behaviour.tun_unavailable = true;
  if (auto text = env("REFCORE_REFUSE_CONFIG"); !text.empty()) behaviour.refuse_config = text;
  if (auto text = env("REFCORE_REFUSE_TUN"); !text.empty()) behaviour.refuse_tun = text;
  return behaviour;
}

// "Rule" and "RULE" both give "rule", so the result can be compared exactly. The error quotes the
// mode as it was typed.
Result<std::string> NormaliseMode(std::string_view mode) {
  std::string lower = ToLower(std::string(mode));
  if (lower == "rule" || lower == "global" || lower == "direct") return lower;
  return Fail("unknown mode " + Quote(mode));
}

}  // namespace refcore
