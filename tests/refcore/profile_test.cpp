// Profile and rule parsing of the reference core, and which rule a destination meets.
#include "profile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rules.h"

namespace refcore {
namespace {

// Hosts are given alone, without port or source, so only name and address rules can decide. Each
// host ending at Z passed six narrower rules first, which makes the closing MATCH both the
// catch-all and the sign that nothing else applied.
TEST(RefcoreRules, FirstMatchingRuleChoosesTheTarget) {
  std::vector<Rule> rules;
  // A line reads type, payload, target and optional flags such as no-resolve; MATCH has no
  // payload, so its second field is already the target.
  for (const char* line : {"DOMAIN,exact.test,A", "DOMAIN-SUFFIX,suffix.test,B",
                           "DOMAIN-KEYWORD,keyword,C", "IP-CIDR,10.0.0.0/8,D,no-resolve",
                           "IP-CIDR6,fd00::/8,E", "IP-CIDR,192.168.1.7/32,F", "MATCH,Z"}) {
    auto rule = ParseRule(line);
    // An ASSERT rather than an EXPECT, because the next line dereferences the result; a line that
    // fails to parse ends the whole test here.
    ASSERT_TRUE(rule) << line << ": " << rule.error().Text();
    // Appending keeps the order of the lines above, and that order is what the matching goes by.
    rules.push_back(*rule);
  }
  struct Case {
    std::string host;
    std::string target;
  };
  for (const auto& [host, target] : std::vector<Case>{
           {"exact.test", "A"},
           {"EXACT.Test", "A"},
           {"sub.exact.test", "Z"},  // DOMAIN is exact
           {"suffix.test", "B"},
           {"deep.sub.suffix.test", "B"},
           {"notsuffix.test", "Z"},  // a suffix starts at a dot
           {"my-keyword-host.test", "C"},
           {"10.200.3.4", "D"},
           {"11.0.0.1", "Z"},
           {"fd12::1", "E"},
           {"fe80::1", "Z"},
           {"192.168.1.7", "F"},
           {"192.168.1.8", "Z"},
       }) {
    const auto* rule = MatchRules(rules, {.host = host});
    ASSERT_NE(rule, nullptr) << host;
    EXPECT_EQ(rule->target, target) << host;
  }
}

TEST(RefcoreRules, NamesMeetIpRulesThroughTheirAddressesUnlessNoResolve) {
  auto resolving = ParseRule("IP-CIDR,127.0.0.0/8,LOCAL");
  auto no_resolve = ParseRule("IP-CIDR,127.0.0.0/8,LOCAL,no-resolve");
  ASSERT_TRUE(resolving && no_resolve);
  // The rule list is a temporary here and below, so the returned pointer is only compared with
  // null and never read through.
  ASSERT_NE(MatchRules({*resolving}, {.host = "localhost"}), nullptr);
  EXPECT_EQ(MatchRules({*no_resolve}, {.host = "localhost"}), nullptr);
  // No rule: the caller goes direct.
  EXPECT_EQ(MatchRules({*resolving}, {.host = "10.0.0.1"}), nullptr);
}

// Rules on more than the destination's name: its port, the network, where the connection comes
// from, its country, and rules made of rules.
TEST(RefcoreRules, RulesSeeTheWholeConnection) {
  std::vector<Rule> rules;
  // A rule made of rules wraps its list in one pair of parentheses and each part in another, and
  // the parts carry no target of their own. Commas inside the parentheses therefore do not
  // separate the outer fields. A slash separates single ports and a hyphen joins a range.
  for (const char* line :
       {"OR,((DOMAIN,a.test),(DOMAIN,b.test)),AB", "AND,((NETWORK,udp),(DST-PORT,443)),QUIC",
        "DOMAIN-REGEX,^ads?[0-9]*\\.,ADS", "SRC-IP-CIDR,192.168.50.0/24,GUEST",
        "SRC-PORT,40000-40100,HIGH-SOURCE", "DST-PORT,25/465/587,MAIL",
        "GEOIP,LAN,LOCAL,no-resolve", "GEOIP,cn,CHINA,no-resolve",
        "NOT,((DOMAIN-SUFFIX,test)),ELSEWHERE", "MATCH,Z"}) {
    auto rule = ParseRule(line);
    ASSERT_TRUE(rule) << line << ": " << rule.error().Text();
    rules.push_back(*rule);
  }
  struct Case {
    // Fields a case leaves out keep their defaults; the video.test pair shows that an unset
    // network does not count as UDP.
    Metadata connection;
    std::string target;
  };
  for (const auto& [connection, target] : std::vector<Case>{
           {{.host = "a.test", .port = 80}, "AB"},
           {{.host = "B.TEST", .port = 80}, "AB"},
           {{.host = "video.test", .port = 443, .network = Network::kUdp}, "QUIC"},
           {{.host = "video.test", .port = 443}, "Z"},  // the same over TCP
           {{.host = "ads3.tracker.test", .port = 443}, "ADS"},
           {{.host = "loads.tracker.test", .port = 443}, "Z"},  // the pattern starts the name
           {{.host = "x.test", .port = 80, .source_ip = "192.168.50.9"}, "GUEST"},
           {{.host = "x.test", .port = 80, .source_ip = "192.168.51.9"}, "Z"},
           {{.host = "x.test", .port = 80, .source_ip = "::1", .source_port = 40050},
            "HIGH-SOURCE"},
           {{.host = "mail.test", .port = 587}, "MAIL"},
           {{.host = "mail.test", .port = 588}, "Z"},
           {{.host = "192.168.3.3", .port = 80}, "LOCAL"},
           {{.host = "fe80::1", .port = 80}, "LOCAL"},
           {{.host = "114.114.114.114", .port = 53}, "CHINA"},
           {{.host = "8.8.8.8", .port = 53}, "ELSEWHERE"},
           {{.host = "example.org", .port = 80}, "ELSEWHERE"},
       }) {
    const auto* rule = MatchRules(rules, connection);
    ASSERT_NE(rule, nullptr) << connection.host;
    // The port is printed as well because several cases share a host and differ only there or in
    // the network.
    EXPECT_EQ(rule->target, target) << connection.host << ":" << connection.port;
  }
}

TEST(RefcoreRules, MalformedRulesAreRefusedAndUnknownTypesAreKept) {
  // Each turn wraps the text in one more NOT holding exactly one part, so two turns give
  // NOT,((NOT,((DOMAIN,a.test)))). The target is added once, at the outermost level. Every layer
  // is well formed, so twenty levels of nesting are the only ground for refusing it.
  std::string deep = "DOMAIN,a.test";
  for (int i = 0; i < 20; ++i) deep = "NOT,((" + deep + "))";
  // The first three lack a target or leave it empty. Prefix lengths stop at 32 for IPv4 and 128
  // for IPv6, and a missing one is refused instead of taken as a single address. Ports end at
  // 65535 and a range may not run backwards. NOT takes one part only, and a single bad part, such
  // as the port x, spoils the whole OR.
  for (const std::string& line : std::vector<std::string>{"DOMAIN,example.com",
                                                          "MATCH",
                                                          "MATCH,",
                                                          "IP-CIDR,10.0.0.0/33,A",
                                                          "IP-CIDR,10.0.0.0,A",
                                                          "IP-CIDR,nonsense/8,A",
                                                          "IP-CIDR6,fd00::/129,A",
                                                          ",,",
                                                          "DST-PORT,70000,A",
                                                          "DST-PORT,9-3,A",
                                                          "SRC-PORT,,A",
                                                          "NETWORK,icmp,A",
                                                          "DOMAIN-REGEX,(unclosed,A",
                                                          "AND,(DOMAIN,a.test),A",
                                                          "AND,((DOMAIN)),A",
                                                          "NOT,((DOMAIN,a.test),(DOMAIN,b.test)),A",
                                                          "OR,((DOMAIN,a.test),(DST-PORT,x)),A",
                                                          "AND,((DOMAIN,a.test),A",
                                                          "AND+(unclosed",
                                                          "(",
                                                          deep + ",A"}) {
    EXPECT_FALSE(ParseRule(line)) << line;
  }
  // Well formed, of types this core does not know: kept apart, never matched.
  for (const char* line :
       {"GEOSITE,cn,DIRECT", "IN-PORT,7890,REJECT", "AND,((GEOSITE,cn),(NETWORK,udp)),DIRECT"}) {
    auto rule = ParseRule(line);
    ASSERT_TRUE(rule) << line << ": " << rule.error().Text();
    // The third line has one known part and one unknown; the unknown part makes the whole rule
    // unsupported, as its result could not be worked out.
    EXPECT_EQ(rule->kind, Rule::Kind::kUnsupported) << line;
    EXPECT_EQ(MatchRules({*rule}, {.host = "a.cn"}), nullptr);
  }
}

// The first rule names a target that exists nowhere, yet the profile loads: a rule of an unknown
// type is dropped without its target counting as an error. For a supported type the same mistake
// refuses the profile.
TEST(RefcoreProfile, RulesOfUnknownTypesAreSkippedWithAWarningAndTheRestRoutes) {
  auto profile = ParseProfile(R"(
proxy-groups:
  - {name: Proxy, type: select, proxies: [DIRECT]}
rules:
  - GEOSITE,category-ads,Nowhere
  - IN-PORT,7890,DIRECT
  - GEOIP,CN,DIRECT
  - DOMAIN-SUFFIX,test,Proxy
  - MATCH,Proxy
)");
  ASSERT_TRUE(profile) << profile.error().Text();
  // Five rules less the two skipped ones; the count has to hold before the next line indexes the
  // list.
  ASSERT_EQ(profile->rules.size(), 3u);
  EXPECT_EQ(profile->rules[0].type, "GEOIP");
  // The whole list is compared, so the warnings must come in the order of the profile, quote each
  // rule as written, and number no more than two.
  EXPECT_EQ(profile->warnings,
            (std::vector<std::string>{
                "rule \"GEOSITE,category-ads,Nowhere\" skipped: its type is not supported",
                "rule \"IN-PORT,7890,DIRECT\" skipped: its type is not supported"}));
  // The suffix rule and MATCH both lead to Proxy, so this shows that the GEOIP rule, which comes
  // first and leads to DIRECT, did not claim the name.
  EXPECT_EQ(MatchRules(profile->rules, {.host = "www.test"})->target, "Proxy");
}

// Some values are written in another form than they are expected in: the mode "Rule" and the
// cipher "AES-256-GCM" come back in lower case, and a UUID in capitals is accepted.
TEST(RefcoreProfile, ReadsNodesGroupsRulesAndSwitches) {
  // Indentation is part of the YAML inside this raw string, so its lines must keep their columns.
  // A node in braces may run over several lines.
  auto profile = ParseProfile(R"(
mixed-port: 7890
mode: Rule
external-controller: 127.0.0.1:9090
secret: abc
tun: {enable: true, stack: gvisor, dns-hijack: [any:53]}
proxies:
  - {name: a, type: socks5, server: 127.0.0.1, port: 1080, username: u, password: p}
  - {name: b, type: http, server: 127.0.0.1, port: 3128}
  - {name: c, type: ss, server: 127.0.0.1, port: 8388, cipher: AES-256-GCM, password: pw, udp: true}
  - {name: d, type: hysteria2, server: 127.0.0.1, port: 443, whatever: [1, 2]}
  - {name: e, type: vmess, server: 127.0.0.1, port: 443, uuid: 5783A3E7-E373-51CD-8642-C83782B807C5,
     alterId: 0, cipher: auto, tls: true, servername: cdn.test, network: ws,
     ws-opts: {path: /p, headers: {Host: cdn.test}}}
  - {name: f, type: vless, server: 127.0.0.1, port: 80, uuid: 5783a3e7-e373-51cd-8642-c83782b807c5,
     network: ws, ws-path: /old, ws-headers: {Host: old.test}}
proxy-groups:
  - {name: G, type: select, proxies: [a, b, c, d, DIRECT]}
rules:
  - MATCH,G
refcore: {silent-controller: true, refuse-config: no thanks, refuse-tun: no tun}
)");
  ASSERT_TRUE(profile) << profile.error().Text();
  EXPECT_EQ(profile->mixed_port, 7890);
  EXPECT_EQ(profile->mode, "rule");
  EXPECT_EQ(profile->secret, "abc");
  EXPECT_EQ(profile->external_controller, "127.0.0.1:9090");
  EXPECT_EQ(profile->tun["stack"], "gvisor");
  // The tun section is kept as JSON. Calling array() states a one-element list outright, where a
  // bare braced value could be taken for the string itself.
  EXPECT_EQ(profile->tun["dns-hijack"], nlohmann::json::array({"any:53"}));
  ASSERT_NE(profile->FindProxy("a"), nullptr);
  EXPECT_EQ(profile->FindProxy("a")->username, "u");
  // Lower-casing lets later code compare cipher names without regard to how the profile spelled
  // them.
  EXPECT_EQ(profile->FindProxy("c")->cipher, "aes-256-gcm");
  EXPECT_TRUE(profile->FindProxy("c")->udp);
  EXPECT_EQ(profile->FindProxy("d")->type, "hysteria2");  // listed, though this core cannot dial it
  const auto* vmess = profile->FindProxy("e");
  ASSERT_NE(vmess, nullptr);
  EXPECT_TRUE(vmess->tls);
  // The profile key is "servername" here, while the field it fills is sni.
  EXPECT_EQ(vmess->sni, "cdn.test");
  EXPECT_EQ(vmess->network, "ws");
  EXPECT_EQ(vmess->ws_path, "/p");
  // Comparing the full list of pairs also rules out headers the profile did not give.
  EXPECT_EQ(vmess->ws_headers,
            (std::vector<std::pair<std::string, std::string>>{{"Host", "cdn.test"}}));
  const auto* old_keys = profile->FindProxy("f");  // the keys profiles carried before "ws-opts"
  ASSERT_NE(old_keys, nullptr);
  EXPECT_EQ(old_keys->ws_path, "/old");
  EXPECT_EQ(old_keys->ws_headers,
            (std::vector<std::pair<std::string, std::string>>{{"Host", "old.test"}}));
  // No node of that name is listed above: DIRECT is built in. Groups and rules can therefore name
  // it, and a profile that defines its own is refused as a duplicate.
  ASSERT_NE(profile->FindProxy("DIRECT"), nullptr);
  // Four nodes and the built-in DIRECT; nodes e and f are defined but not members, so defining a
  // node does not put it into a group.
  EXPECT_EQ(profile->FindGroup("G")->members.size(), 5u);
  EXPECT_TRUE(profile->behaviour.silent_controller);
  EXPECT_EQ(profile->behaviour.refuse_config, "no thanks");
  EXPECT_EQ(profile->behaviour.refuse_tun, "no tun");
}

// A provider's whole profile loads: what this core cannot read is skipped with a warning each,
// and the rest routes as its author meant.
TEST(RefcoreProfile, AProvidersWholeProfileLoadsAndRoutes) {
  // The folder comes from a macro set by the build. If the file cannot be opened the text stays
  // empty, and the test fails at the checks below, not here.
  std::ifstream file(std::string(VARNIX_REFCORE_PROFILES) + "/provider.yaml");
  std::stringstream text;
  text << file.rdbuf();
  auto profile = ParseProfile(text.str());
  ASSERT_TRUE(profile) << profile.error().Text();
  // These counts are tied to the contents of provider.yaml, so a change to its groups, providers
  // or unsupported rules has to be matched here.
  EXPECT_EQ(profile->groups.size(), 6u);
  EXPECT_EQ(profile->warnings.size(), 1u);  // GEOSITE
  ASSERT_EQ(profile->rule_providers.size(), 1u);
  EXPECT_EQ(profile->rule_providers[0].type, "http");
  struct Case {
    Metadata connection;
    std::string target;
  };
  for (const auto& [connection, target] : std::vector<Case>{
           {{.host = "ads2.tracker.net", .port = 443}, "广告拦截"},
           {{.host = "video.example.org", .port = 443, .network = Network::kUdp}, "节点选择"},
           {{.host = "10.1.2.3", .port = 22}, "DIRECT"},
           {{.host = "10.1.2.3", .port = 80}, "DIRECT"},  // LAN
           {{.host = "www.gov.cn", .port = 443}, "China-Websites"},
           {{.host = "1.2.4.8", .port = 443}, "China-Websites"},
           {{.host = "8.8.8.8", .port = 443}, "节点选择"},
       }) {
    const auto* rule = MatchRules(profile->rules, connection);
    ASSERT_NE(rule, nullptr) << connection.host;
    EXPECT_EQ(rule->target, target) << connection.host;
  }
}

TEST(RefcoreProfile, BadProfilesAreRefusedWithTheReason) {
  struct Case {
    std::string text;
    // A part of the expected message, not all of it; node cases include the node's name so that
    // the message must say which entry is at fault.
    std::string reason;
  };
  // Each text is otherwise complete, so that the reason under test is the one reported. "just
  // text" is valid YAML but a scalar, while the unclosed bracket fails in the YAML parser itself.
  // A tolerance of -5 is refused too, so whole numbers here start at zero. One UUID lacks its last
  // group and another ends in g, which is no hex digit. The doubled backslashes reach YAML as
  // escapes and become a real line break, which in a WebSocket path would end the request line
  // early.
  for (const auto& [text, reason] : std::vector<Case>{
           {"just text", "not a mapping"},
           {"a: [unclosed", "parse profile"},
           {"mixed-port: 70000", "mixed-port"},
           {"mode: sideways", "unknown mode"},
           {"proxies: [{name: a, type: socks5}]", "needs server and port"},
           {"proxy-groups: [{name: G, type: select, proxies: [nobody]}]", "unknown member"},
           {"proxy-groups: [{name: G, type: chain, proxies: [DIRECT]}]", "unsupported type"},
           {"proxy-groups: [{name: G, type: url-test, proxies: [DIRECT], interval: soon}]",
            "group \"G\": interval is not a whole number"},
           {"proxy-groups: [{name: G, type: url-test, proxies: [DIRECT], tolerance: -5}]",
            "tolerance is not a whole number"},
           {"proxy-groups: [{name: G, type: fallback, proxies: [DIRECT], lazy: perhaps}]",
            "lazy is not a boolean"},
           {"proxy-groups: [{name: G, type: load-balance, proxies: [DIRECT], strategy: random}]",
            "unsupported strategy \"random\""},
           {"proxy-groups: [{name: G, type: select, proxies: [[DIRECT]]}]", "not a name"},
           {"rules: [\"MATCH,nowhere\"]", "not found"},
           {"rules: [\"DST-PORT,http,DIRECT\"]", "bad DST-PORT payload"},
           {"rules: [{DOMAIN: a.test}]", "not a line of text"},
           {"proxies: [{name: DIRECT, type: http, server: h, port: 1}]", "duplicate"},
           {"refcore: {silent-controller: sometimes}", "silent-controller"},
           // Malformed nodes are named.
           {"proxies: [{name: s, type: ss, port: 1, cipher: aes-128-gcm, password: p}]",
            "proxy \"s\": needs server and port"},
           {"proxies: [{name: s, type: ss, server: h, port: 1, cipher: rc4-md5, password: p}]",
            "proxy \"s\": unsupported cipher \"rc4-md5\""},
           {"proxies: [{name: s, type: ss, server: h, port: 1, cipher: aes-128-gcm}]",
            "proxy \"s\": needs a password"},
           {"proxies: [{name: s, type: ss, server: h, port: 1, cipher: aes-128-gcm, password: p, "
            "udp: maybe}]",
            "proxy \"s\": udp is not a boolean"},
           {"proxies: [{name: t, type: trojan, server: h, port: 443, sni: x}]",
            "proxy \"t\": needs a password"},
           {"proxies: [{name: t, type: trojan, server: h, port: 443, password: p, alpn: h2}]",
            "proxy \"t\": alpn is not a list"},
           {"proxies: [{name: s, type: hysteria2, server: h, port: 99999}]", "proxy \"s\""},
           {"proxies: [{name: v, type: vless, server: h, port: 443}]", "proxy \"v\": needs a uuid"},
           {"proxies: [{name: v, type: vless, uuid: 5783a3e7-e373-51cd-8642, server: h, port: 1}]",
            "proxy \"v\": uuid \"5783a3e7-e373-51cd-8642\" is not a UUID"},
           {"proxies: [{name: m, type: vmess, server: h, port: 1, cipher: auto}]",
            "proxy \"m\": needs a uuid"},
           {"proxies: [{name: m, type: vmess, server: h, port: 1, cipher: auto, "
            "uuid: 5783a3e7-e373-51cd-8642-c83782b807cg}]",
            "proxy \"m\": uuid \"5783a3e7-e373-51cd-8642-c83782b807cg\" is not a UUID"},
           {"proxies: [{name: m, type: vmess, server: h, port: 1, cipher: rc4, "
            "uuid: 5783a3e7-e373-51cd-8642-c83782b807c5}]",
            "proxy \"m\": unsupported cipher \"rc4\""},
           {"proxies: [{name: m, type: vmess, server: h, port: 1, alterId: many, "
            "uuid: 5783a3e7-e373-51cd-8642-c83782b807c5}]",
            "proxy \"m\": alterId is not a number"},
           {"proxies: [{name: m, type: vmess, port: 1, uuid: "
            "5783a3e7-e373-51cd-8642-c83782b807c5}]",
            "proxy \"m\": needs server and port"},
           {"proxies: [{name: v, type: vless, server: h, port: 1, network: ws, ws-opts: "
            "{path: \"/a\\r\\nX: y\"}, uuid: 5783a3e7-e373-51cd-8642-c83782b807c5}]",
            "proxy \"v\": ws-opts path"},
           {"proxies: [{name: v, type: vless, server: h, port: 1, network: ws, ws-opts: "
            "{headers: [Host]}, uuid: 5783a3e7-e373-51cd-8642-c83782b807c5}]",
            "proxy \"v\": ws-opts headers is not a mapping"},
           {"proxies: [{name: v, type: vless, server: h, port: 1, network: ws, ws-opts: "
            "{headers: {[a]: b}}, uuid: 5783a3e7-e373-51cd-8642-c83782b807c5}]",
            "proxy \"v\": ws-opts headers: a name or value is not text"},
           {"proxies: [{name: v, type: vless, server: h, port: 1, network: ws, "
            "ws-headers: [Host], uuid: 5783a3e7-e373-51cd-8642-c83782b807c5}]",
            "proxy \"v\": ws-headers is not a mapping"},
       }) {
    auto profile = ParseProfile(text);
    // The error may only be read once parsing is known to have failed, so a profile that loads by
    // mistake stops the test here.
    ASSERT_FALSE(profile) << text;
    EXPECT_NE(profile.error().Text().find(reason), std::string::npos)
        << text << ": " << profile.error().Text();
  }
}

}  // namespace
}  // namespace refcore
