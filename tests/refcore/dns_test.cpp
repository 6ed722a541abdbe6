// The profile's DNS: the core's resolver asks real nameservers (Debian's unbound, run on loopback
// with local data, over UDP, TCP, TLS and HTTPS) as the profile's dns section says, and the core
// answers its DNS listener and dials names through it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "dns_listener.h"
#include "dns_resolver.h"
#include "dns_wire.h"
#include "harness.h"
#include "os/process.h"
#include "profile.h"

namespace refcore {
namespace {

using varnix::refcore_testing::FetchThrough;
using varnix::refcore_testing::ProxyKind;
using varnix::refcore_testing::RefCore;
using varnix::refcore_testing::TargetServer;
using varnix::refcore_testing::WaitForListener;
namespace testing = varnix::testing;

// The parsing tests feed profile texts to ParseProfile and check the entries, errors and warnings
// it yields. The resolver tests run a DnsResolver inside the test process against nameservers on
// loopback: two Unbound instances shared by the suite, or a CannedServer where an answer has to be
// missing, broken or counted. The last groups start whole cores and reach their DNS listener with
// dig, or open a DnsListener directly. The two Unbound instances give different answers for the
// same names, so an address tells which server was asked.
std::string Port(std::uint16_t port) {
  return std::to_string(port);
}

// A certificate for the names the tests' encrypted nameservers go by, and for 127.0.0.1; the
// resolver trusts it through REFCORE_CA_FILE.
class Certificate {
 public:
  Certificate() {
    auto made = testing::RunToEnd(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "2", "-subj", "/CN=dns.test", "-addext",
         "subjectAltName=DNS:dns.test,DNS:doh.test,IP:127.0.0.1", "-keyout", key().string(), "-out",
         cert().string()});
    if (made.status != 0) throw std::runtime_error("openssl: " + made.err);
  }
  std::filesystem::path key() const { return dir_ / "key.pem"; }
  std::filesystem::path cert() const { return dir_ / "cert.pem"; }

 private:
  // The paths from key() and cert() point into this directory, so whoever uses them needs this
  // object to be alive.
  testing::TempDir dir_;
};

// Debian's unbound answering only its local data ("name address" lines): plain DNS over UDP and
// TCP on one port, DNS over TLS and over HTTPS on two more.
class Unbound {
 public:
  // Picks three ports, writes the configuration, starts unbound and returns once all three ports
  // accept connections, so a test can send queries right away. If one does not open within ten
  // seconds it throws with what unbound printed.
  Unbound(const Certificate& certificate, const std::vector<std::string>& records)
      : plain_(varnix::os::PickPort()),
        tls_(varnix::os::PickPort()),
        https_(varnix::os::PickPort()) {
    // The empty username, chroot and pidfile let unbound run as an ordinary user without switching
    // identity or touching system paths. Naming only the iterator module leaves out DNSSEC
    // validation, which the unsigned local data has no use for.
    std::string config =
        "server:\n  verbosity: 0\n  use-syslog: no\n  logfile: \"\"\n"
        "  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n"
        "  do-daemonize: no\n  do-ip6: no\n  module-config: \"iterator\"\n"
        "  access-control: 127.0.0.0/8 allow\n";
    config += "  directory: \"" + dir_.path().string() + "\"\n";
    for (auto port : {plain_, tls_, https_})
      config += "  interface: 127.0.0.1@" + Port(port) + "\n";
    // All three ports were listed alike as interfaces; these two lines make one of them speak TLS
    // and another HTTPS. The port not named here stays with plain DNS.
    config += "  tls-port: " + Port(tls_) + "\n  https-port: " + Port(https_) + "\n";
    config += "  tls-service-key: \"" + certificate.key().string() + "\"\n";
    config += "  tls-service-pem: \"" + certificate.cert().string() + "\"\n";
    // Every other name has no address: nothing is ever asked of the world.
    config += "  local-zone: \".\" static\n";
    for (const auto& record : records) {
      // A record is split at its first space, and a colon in the address makes it AAAA: "web6.test
      // 2001:db8::1" becomes "web6.test. 60 IN AAAA 2001:db8::1". The added dot makes the name
      // absolute, and 60 is the time to live in seconds.
      auto space = record.find(' ');
      auto name = record.substr(0, space), address = record.substr(space + 1);
      auto type = address.find(':') != std::string::npos ? "AAAA" : "A";
      config += "  local-data: \"" + name + ". 60 IN " + type + " " + address + "\"\n";
    }
    config += "remote-control:\n  control-enable: no\n";
    testing::WriteFile(dir_ / "unbound.conf", config);
    // -d keeps unbound in the foreground, so the child process held here is the server itself and
    // not a launcher that has already exited.
    process_ = std::make_unique<testing::Child>(
        "/usr/sbin/unbound",
        std::vector<std::string>{"-d", "-c", (dir_ / "unbound.conf").string()});
    for (auto port : {plain_, tls_, https_}) {
      if (!WaitForListener(port, std::chrono::seconds(10))) {
        throw std::runtime_error("unbound did not start: " + process_->ReadToEnd({}));
      }
    }
  }
  std::uint16_t plain() const { return plain_; }
  std::uint16_t tls() const { return tls_; }
  std::uint16_t https() const { return https_; }

 private:
  testing::TempDir dir_;
  std::uint16_t plain_, tls_, https_;
  // Declared last and so destroyed first: the process goes before the directory that holds its
  // configuration.
  std::unique_ptr<testing::Child> process_;
};

// A UDP port of the test's own that answers each query with what `reply` makes of it (nothing
// when it returns nothing).
class CannedServer {
 public:
  // Binds a loopback UDP socket and starts the thread that answers on it. Queries that arrive
  // before the thread runs wait in the socket, so port() can be used as soon as the constructor
  // returns.
  explicit CannedServer(std::function<std::optional<std::string>(const std::string&)> reply)
      : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system choose a free port; getsockname then writes the chosen one back into
    // the same address.
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // The thread starts last because Serve uses fd_ and reply_, which have to be set by then.
    serving_ = std::thread([this] { Serve(); });
  }
  // The order matters: the flag ends the loop, the join waits for it, and only then is the socket
  // closed. Closed earlier, the descriptor could be polled after it was gone or had been given to
  // something else. The join can take up to one poll interval, 50 ms, longer than a reply under
  // way.
  ~CannedServer() {
    stop_ = true;
    serving_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd wait{.fd = fd_, .events = POLLIN};
      // The wait is bounded so that the loop looks at stop_ again even when no query comes.
      // Timeouts and errors both go back to that check.
      if (::poll(&wait, 1, 50) != 1) continue;
      // No UDP datagram is larger than this, so a query is not cut off.
      std::string query(65535, '\0');
      sockaddr_storage from{};
      socklen_t size = sizeof from;
      auto n =
          ::recvfrom(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n <= 0) continue;
      query.resize(static_cast<std::size_t>(n));
      // reply_ runs on the serving thread, so state it shares with the test body needs a lock.
      if (auto answer = reply_(query)) {
        ::sendto(fd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), size);
      }
    }
  }

  std::function<std::optional<std::string>(const std::string&)> reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // The last member, so that everything the thread uses is initialised before it.
  std::thread serving_;
};

// What the tests' nameservers hold. The main one answers some names with addresses the
// fallback filter catches; the other, used as fallback, policy server and default nameserver,
// answers them differently.
const std::vector<std::string> kMainRecords = {
    "web.test 127.0.0.1",        "static.test 127.0.0.99",  "a.wild.test 127.0.0.99",
    "host.corp.test 127.0.0.10", "poisoned.test 240.0.0.1", "abroad.test 9.9.9.9",
    "home.test 36.110.0.1",      "lan.test 192.168.1.10",   "web6.test 2001:db8::1"};
const std::vector<std::string> kOtherRecords = {
    "host.corp.test 127.0.0.20", "poisoned.test 127.0.0.30", "abroad.test 127.0.0.40",
    "home.test 127.0.0.50",      "lan.test 127.0.0.60",      "dns.test 127.0.0.1",
    "doh.test 127.0.0.1",        "wrong.test 127.0.0.1"};

TEST(RefcoreDnsProfile, NameserverEntriesOfEveryKind) {
  auto profile = ParseProfile(
      "dns:\n"
      "  nameserver: [192.0.2.1, '192.0.2.2:5353', 'tcp://[2001:db8::1]:54', 'tls://dns.test',\n"
      "               'https://doh.test', 'https://192.0.2.3:8443/q?ct=1', 2001:db8::2]\n");
  ASSERT_TRUE(profile) << profile.error().Text();
  using Kind = Nameserver::Kind;
  struct Expected {
    Kind kind;
    const char* host;
    std::uint16_t port;
    const char* path;
  };
  // Where no port is written the kind decides: 53 for plain DNS, 853 for TLS, 443 for HTTPS. An
  // HTTPS entry without a path gets /dns-query, and a written path keeps its query part. Brackets
  // divide an IPv6 address from its port, while the bare 2001:db8::2 is an address as a whole and
  // gets port 53.
  const std::vector<Expected> expected = {{Kind::kUdp, "192.0.2.1", 53, ""},
                                          {Kind::kUdp, "192.0.2.2", 5353, ""},
                                          {Kind::kTcp, "2001:db8::1", 54, ""},
                                          {Kind::kTls, "dns.test", 853, ""},
                                          {Kind::kHttps, "doh.test", 443, "/dns-query"},
                                          {Kind::kHttps, "192.0.2.3", 8443, "/q?ct=1"},
                                          {Kind::kUdp, "2001:db8::2", 53, ""}};
  // The sizes have to agree before the loop, which indexes both lists with the same i.
  ASSERT_EQ(profile->dns.nameservers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& server = profile->dns.nameservers[i];
    EXPECT_EQ(server.kind, expected[i].kind) << server.text;
    EXPECT_EQ(server.host, expected[i].host) << server.text;
    EXPECT_EQ(server.port, expected[i].port) << server.text;
    EXPECT_EQ(server.path, expected[i].path) << server.text;
  }
  EXPECT_FALSE(profile->dns.enable);  // read, and left to the system's resolver
}

TEST(RefcoreDnsProfile, WhatCannotWorkIsRefusedAndWhatIsUnknownIsLeftOut) {
  struct Refused {
    const char* dns;
    const char* error;
  };
  for (const auto& [dns, error] : std::vector<Refused>{
           {"{enable: true}", "dns: enable needs a nameserver this core speaks"},
           {"{enable: true, nameserver: ['dhcp://en0']}",
            "dns: enable needs a nameserver this core speaks"},
           {"{enable: true, nameserver: ['tls://dns.test']}",
            "dns: nameserver \"tls://dns.test\" is named by its host: a default-nameserver must "
            "give the address to find it by"},
           {"{enable: true, nameserver: [192.0.2.1], default-nameserver: [ns.test]}",
            "dns: default-nameserver \"ns.test\" is not an address"},
           {"{nameserver: ['tcp://192.0.2.1/x']}",
            "dns: nameserver \"tcp://192.0.2.1/x\": only https:// entries have a path"},
           {"{nameserver: ['192.0.2.1:']}", "dns: nameserver \"192.0.2.1:\": not a port number"},
           {"{enable: yes please}", "dns: enable is not a boolean"},
           {"{fallback-filter: {ipcidr: [not-a-network]}}",
            "dns: fallback-filter ipcidr \"not-a-network\" is not a network"},
       }) {
    auto profile = ParseProfile(std::string("dns: ") + dns + "\n");
    ASSERT_FALSE(profile) << dns;
    EXPECT_EQ(profile.error().Text(), error) << dns;
  }
  // Keys written without a value are as good as absent.
  EXPECT_TRUE(ParseProfile("hosts:\ndns:\n  nameserver-policy:\n  fallback-filter:\n"));
  // This profile mixes usable and unusable entries, so that one parse shows what is kept, what is
  // dropped and what is said about it.
  auto profile = ParseProfile(
      "hosts: {alias.test: other.test, ok.test: 127.0.0.1}\n"
      "dns:\n"
      "  enable: true\n"
      "  nameserver: [192.0.2.1, 'quic://dns.test', 'https://192.0.2.2/dns-query#Proxy']\n"
      "  nameserver-policy: {'geosite:cn': 192.0.2.3, '+.corp.test,intra.test': [192.0.2.4]}\n");
  ASSERT_TRUE(profile) << profile.error().Text();
  ASSERT_EQ(profile->dns.nameservers.size(), 2u);
  EXPECT_EQ(profile->dns.nameservers[1].via, "");  // no proxy or group: directly
  // One key can hold several patterns divided by commas: '+.corp.test,intra.test' becomes two
  // entries in their written order, and the geosite: key adds none.
  ASSERT_EQ(profile->dns.policy.size(), 2u);
  EXPECT_EQ(profile->dns.policy[0].pattern, "+.corp.test");
  EXPECT_EQ(profile->dns.policy[1].pattern, "intra.test");
  ASSERT_EQ(profile->dns.hosts.size(), 1u);
  EXPECT_EQ(profile->dns.hosts[0].pattern, "ok.test");
  // The whole list is compared, so a warning too many, one missing or a changed order fails as
  // well.
  EXPECT_EQ(profile->warnings,
            (std::vector<std::string>{
                "hosts \"alias.test\" left out: only addresses are supported",
                "dns: nameserver \"quic://dns.test\" left out: its kind is not supported by this "
                "core",
                "dns: nameserver-policy \"geosite:cn\": \"geosite:cn\" left out: not supported by "
                "this core",
                "dns: nameserver \"https://192.0.2.2/dns-query#Proxy\": \"Proxy\" is no proxy or "
                "group of this profile; its queries go directly"}));
}

// The certificate and the two servers are static: they are made once, before the first test of the
// suite, and shared by all its tests. Tests may query them but should not change them.
class RefcoreDns : public ::testing::Test {
 protected:
  // The certificate comes first because the variable and both servers are given its files. The
  // variable is set in the test process itself, where Resolver() builds its resolvers.
  static void SetUpTestSuite() {
    certificate_ = std::make_unique<Certificate>();
    trust_ = std::make_unique<testing::ScopedEnv>("REFCORE_CA_FILE", certificate_->cert().string());
    main_ = std::make_unique<Unbound>(*certificate_, kMainRecords);
    other_ = std::make_unique<Unbound>(*certificate_, kOtherRecords);
  }
  // Taken down explicitly, because static members would otherwise live until the program exits.
  // The servers go before the certificate whose files they were started with.
  static void TearDownTestSuite() {
    main_.reset();
    other_.reset();
    trust_.reset();
    certificate_.reset();
  }

  // The resolver of a profile's dns section (the lines under "dns:", enable implied) and hosts.
  static DnsResolver Resolver(const std::string& dns, const std::string& hosts = "",
                              std::chrono::milliseconds timeout = kDnsTimeout) {
    // The text is put together as YAML: hosts is a top-level section and goes before "dns:", and
    // the dns lines have to be indented by two spaces to fall under it.
    auto profile = ParseProfile(hosts + "dns:\n  enable: true\n" + dns);
    // A profile that does not parse is a mistake in the test, so it throws with the parser's text
    // instead of handing back a result to check.
    if (!profile) throw std::runtime_error(profile.error().Text());
    return DnsResolver(profile->dns, timeout);
  }
  // Main() and Other() dereference the shared servers, so they can be called only between the
  // suite's set-up and tear-down.
  static std::string Main() { return "127.0.0.1:" + Port(main_->plain()); }
  static std::string Other() { return "127.0.0.1:" + Port(other_->plain()); }

  static inline std::unique_ptr<Certificate> certificate_;
  static inline std::unique_ptr<testing::ScopedEnv> trust_;
  static inline std::unique_ptr<Unbound> main_;
  static inline std::unique_ptr<Unbound> other_;
};

TEST_F(RefcoreDns, EveryKindOfNameserverAnswers) {
  auto tls = Port(main_->tls()), https = Port(main_->https());
  for (const auto& nameserver : std::vector<std::string>{
           Main(), "udp://" + Main(), "tcp://" + Main(),
           "tls://127.0.0.1:" + tls,  // checked against the certificate's address
           "tls://dns.test:" + tls,   // found through the default nameserver
           "https://127.0.0.1:" + https + "/dns-query",
           "https://doh.test:" + https,  // the default path, /dns-query
       }) {
    // The default nameserver is the other server, because dns.test and doh.test exist only there.
    // Their address comes from it, while web.test has to come from the nameserver under test.
    auto resolver =
        Resolver("  nameserver: ['" + nameserver + "']\n  default-nameserver: [" + Other() + "]\n");
    auto addresses = resolver.LookupHost("web.test");
    ASSERT_TRUE(addresses) << nameserver << ": " << addresses.error().Text();
    EXPECT_EQ(*addresses, std::vector<std::string>{"127.0.0.1"}) << nameserver;
    // The same resolver is now asked in wire format. The id has to come back unchanged for a
    // client to match the answer to its query, and the capitals in the name must not matter.
    auto answer = resolver.Answer(MakeDnsQuery(0x4242, "Web.Test", kDnsTypeA));
    ASSERT_TRUE(answer) << nameserver;
    auto message = ReadDnsMessage(*answer);
    ASSERT_TRUE(message) << nameserver;
    EXPECT_EQ(message->id, 0x4242) << nameserver;
    EXPECT_EQ(message->addresses, std::vector<std::string>{"127.0.0.1"}) << nameserver;
  }
}

TEST_F(RefcoreDns, HostsPolicyAndFallbackChooseTheAnswer) {
  const std::string hosts = "hosts:\n  static.test: 127.0.0.5\n  '+.wild.test': [127.0.0.6]\n";
  // The main server is asked by default, and the other one serves as fallback and as the policy's
  // server for corp.test. Both hold most of the names with different addresses, so each row shows
  // which path was taken.
  auto resolver = Resolver("  nameserver: [" + Main() + "]\n  fallback: [" + Other() +
                               "]\n"
                               "  fallback-filter: {geoip: true, geoip-code: CN, ipcidr: "
                               "[240.0.0.0/4]}\n"
                               "  nameserver-policy: {'+.corp.test': '" +
                               Other() + "'}\n",
                           hosts);
  struct Case {
    const char* name;
    const char* address;
    const char* why;
  };
  for (const auto& [name, address, why] : std::vector<Case>{
           {"web.test", "127.0.0.1", "loopback answers stay"},
           {"static.test", "127.0.0.5", "hosts win over the nameservers"},
           {"a.wild.test", "127.0.0.6", "+.name in hosts"},
           {"host.corp.test", "127.0.0.20", "the policy's server answers"},
           {"poisoned.test", "127.0.0.30", "an answer in the ipcidr filter: the fallback's"},
           {"abroad.test", "127.0.0.40", "an answer outside CN: the fallback's"},
           {"home.test", "36.110.0.1", "an answer in CN stays"},
           {"lan.test", "192.168.1.10", "a private answer stays"},
           {"localhost", "127.0.0.1", "localhost is this machine"},
       }) {
    auto addresses = resolver.LookupHost(name);
    ASSERT_TRUE(addresses) << why << ": " << addresses.error().Text();
    EXPECT_EQ(*addresses, std::vector<std::string>{address}) << why;
  }
  auto without_geoip = Resolver("  nameserver: [" + Main() + "]\n  fallback: [" + Other() +
                                "]\n  fallback-filter: {geoip: false}\n");
  EXPECT_EQ(without_geoip.LookupHost("abroad.test"), std::vector<std::string>{"9.9.9.9"});

  // IPv6 is off unless asked for: AAAA queries get no address.
  auto aaaa = ReadDnsMessage(*resolver.Answer(MakeDnsQuery(7, "web6.test", kDnsTypeAaaa)));
  ASSERT_TRUE(aaaa);
  // No error together with no addresses says that the name exists but has no such record. A name
  // error would make clients give up on its IPv4 address too.
  EXPECT_EQ(aaaa->rcode, kDnsNoError);
  EXPECT_TRUE(aaaa->addresses.empty());
  auto ipv6 = Resolver("  ipv6: true\n  nameserver: [" + Main() + "]\n");
  EXPECT_EQ(ipv6.LookupHost("web6.test"), std::vector<std::string>{"2001:db8::1"});

  // Neither server holds this name, and their static root zone denies it without asking further.
  // The error says that the host does not exist, unlike that of a nameserver that fails.
  auto missing = resolver.LookupHost("missing.test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "lookup missing.test: no such host");
}

TEST_F(RefcoreDns, AFailingNameserverGivesAClearErrorInTime) {
  // This server takes queries and stays silent, so only the resolver's timeout ends the wait. At a
  // port where nothing listens, loopback reports the refusal at once.
  CannedServer silent([](const std::string&) { return std::nullopt; });
  auto closed = Port(varnix::os::PickPort());
  struct Case {
    std::string nameserver;
    std::string error;  // part of the error
  };
  // wrong.test is found through the default nameserver, but the certificate does not carry that
  // name. The last row speaks HTTPS to the plain DNS port; there only the nameserver's own text is
  // looked for, not a particular cause.
  for (const auto& [nameserver, error] : std::vector<Case>{
           {"udp://127.0.0.1:" + Port(silent.port()),
            "udp://127.0.0.1:" + Port(silent.port()) + ": i/o timeout"},
           {"udp://127.0.0.1:" + closed, "Connection refused"},
           {"tcp://127.0.0.1:" + closed, "Connection refused"},
           {"tls://wrong.test:" + Port(main_->tls()), "certificate of \"wrong.test\" not trusted"},
           {"https://127.0.0.1:" + Port(main_->plain()),
            "https://127.0.0.1:" + Port(main_->plain())},
       }) {
    // With 300 ms for the resolver, the limit of two seconds below leaves room for a slow machine
    // and still catches a lookup that ignores its timeout.
    auto resolver =
        Resolver("  nameserver: ['" + nameserver + "']\n  default-nameserver: [" + Other() + "]\n",
                 "", std::chrono::milliseconds(300));
    auto started = std::chrono::steady_clock::now();
    auto addresses = resolver.LookupHost("web.test");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << nameserver;
    ASSERT_FALSE(addresses) << nameserver;
    EXPECT_NE(addresses.error().Text().find("lookup web.test: no nameserver answered"),
              std::string::npos)
        << addresses.error().Text();
    EXPECT_NE(addresses.error().Text().find(error), std::string::npos) << addresses.error().Text();
    // A query is answered all the same: with a server failure.
    auto answer = resolver.Answer(MakeDnsQuery(9, "web.test", kDnsTypeA));
    // For a client of the listener, a server failure is quicker and clearer than silence, which it
    // would have to wait out.
    ASSERT_TRUE(answer);
    EXPECT_EQ(ReadDnsMessage(*answer)->rcode, kDnsServerFailure) << nameserver;
  }
}

TEST_F(RefcoreDns, MalformedAnswersAreErrorsAndTheNextServerWins) {
  // Each answer keeps the query's id, so that only its content is wrong.
  auto with_id = [](const std::string& query, std::string rest) {
    // The first two bytes of a DNS message are its id. A resolver may ignore an answer with a
    // foreign id, and then the broken content would not be put to the test.
    return query.substr(0, 2) + rest;
  };
  // The length is given because the text contains zero bytes, at which a plain C string would end.
  // These ten bytes and the two of the id make up the twelve of a DNS header.
  const std::string header = std::string("\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00", 10);
  const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>>
      answers = {
          {"cut short", [&](const std::string& q) { return q.substr(0, 5); }},
          {"a record past the end",
           [&](const std::string& q) {
             // substr(12) skips the query's header and copies its question, so the question
             // matches and the fault lies in the record alone.
             return with_id(q, header + q.substr(12) +
                                   std::string("\xc0\x0c\0\x01\0\x01\0\0\0\x3c\x00\x40\x7f", 13));
           }},
          {"a name that points at itself",
           [&](const std::string& q) {
             // A reader that followed such a pointer without a limit would loop for good; this one
             // has to come back with an error.
             return with_id(
                 q,
                 std::string("\x81\x80\x00\x01\x00\x00\x00\x00\x00\x00\xc0\x0c\0\x01\0\x01", 16));
           }},
          {"another question",
           [&](const std::string& q) {
             // Well formed, but about other.test: the answer is built from a query with id 0, its
             // two id bytes are cut off, and the real query's id is put in front.
             return with_id(q, MakeDnsAnswer(*ReadDnsMessage(MakeDnsQuery(0, "other.test", 1)), 0,
                                             {"127.0.0.7"})
                                   .substr(2));
           }},
          {"a query, not an answer", [&](const std::string& q) { return q; }},
      };
  for (const auto& [what, make] : answers) {
    CannedServer broken([&](const std::string& query) { return make(query); });
    // Alone, the broken server makes the lookup fail, and the error has to name it by address and
    // port.
    auto alone = Resolver("  nameserver: ['127.0.0.1:" + Port(broken.port()) + "']\n", "",
                          std::chrono::milliseconds(500));
    auto failed = alone.LookupHost("web.test");
    ASSERT_FALSE(failed) << what;
    EXPECT_NE(failed.error().Text().find("127.0.0.1:" + Port(broken.port()) + ": "),
              std::string::npos)
        << what << ": " << failed.error().Text();
    // The broken server is listed first and the main one second, so the lookup has to get past the
    // bad answer to succeed.
    auto with_good =
        Resolver("  nameserver: ['127.0.0.1:" + Port(broken.port()) + "', " + Main() + "]\n");
    EXPECT_EQ(with_good.LookupHost("web.test"), std::vector<std::string>{"127.0.0.1"}) << what;
  }
}

TEST_F(RefcoreDns, AnswersWithAddressesAreKeptForTheirTimeToLive) {
  // The callback runs on the server's thread while the test reads the counts, hence the lock. Both
  // are declared before the server, so its thread has been joined by the time they are destroyed.
  std::mutex mutex;
  std::map<std::string, int> asked;  // A queries the server saw, by name
  CannedServer counting([&](const std::string& wire) -> std::optional<std::string> {
    auto query = *ReadDnsMessage(wire);
    int times;
    {
      std::lock_guard lock(mutex);
      // Only A queries count, so a lookup that also asks for other types does not change the
      // numbers below. For other types times stays 0.
      times = query.question.type == kDnsTypeA ? ++asked[query.question.name] : 0;
    }
    // flaky.test fails on its first A query and is answered normally from the second on.
    if (query.question.name == "flaky.test" && times == 1) {
      return MakeDnsAnswer(query, kDnsServerFailure);
    }
    const auto& name = query.question.name;
    // The times to live are 0 for brief.test, a value with the top bit set for sign-bit.test, and
    // 2 seconds for the other names.
    std::uint32_t ttl = name == "brief.test" ? 0 : name == "sign-bit.test" ? 0x80000000u : 2;
    return MakeDnsAnswer(query, kDnsNoError, {"127.0.0.5"}, ttl);
  });
  auto times_asked = [&](const std::string& name) {
    std::lock_guard lock(mutex);
    return asked[name];
  };
  auto resolver = Resolver("  nameserver: ['127.0.0.1:" + Port(counting.port()) + "']\n", "",
                           std::chrono::milliseconds(500));

  ASSERT_TRUE(resolver.Answer(MakeDnsQuery(1, "kept.test", kDnsTypeA)));
  // The second query differs in id and in letter case and still has to be met from the kept
  // answer. The answer carries the new id, 2, not the first query's.
  auto kept = ReadDnsMessage(*resolver.Answer(MakeDnsQuery(2, "Kept.Test", kDnsTypeA)));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id, 2);
  EXPECT_EQ(kept->question.name, "kept.test");
  EXPECT_EQ(kept->addresses, std::vector<std::string>{"127.0.0.5"});
  EXPECT_GE(kept->ttl, 1u);  // what is left of the record's life
  EXPECT_LE(kept->ttl, 2u);
  EXPECT_EQ(resolver.LookupHost("kept.test"), std::vector<std::string>{"127.0.0.5"});
  // Two wire queries and one host lookup so far, yet the server was asked once: all three share
  // one kept answer.
  EXPECT_EQ(times_asked("kept.test"), 1);

  // No life (a time to live with its top bit set counts as none), or a failure first.
  for (const auto* name : {"brief.test", "sign-bit.test", "flaky.test"}) {
    // Both rounds have to reach the server. For the first two names nothing is kept; for
    // flaky.test the first round's failure is not kept, and the second round brings the good
    // answer.
    for (int i = 0; i < 2; ++i) resolver.LookupHost(name);
    EXPECT_EQ(times_asked(name), 2) << name;
  }
  EXPECT_EQ(resolver.LookupHost("flaky.test"), std::vector<std::string>{"127.0.0.5"});
  EXPECT_EQ(times_asked("flaky.test"), 2);  // the good answer was kept

  // A little more than the 2 seconds the record lives, so the next lookup has to ask again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(resolver.LookupHost("kept.test"), std::vector<std::string>{"127.0.0.5"});
  EXPECT_EQ(times_asked("kept.test"), 2);  // its life was over
}

TEST_F(RefcoreDns, TheListenerAnswersAndTheCoreDialsNamesThroughItsResolver) {
  TargetServer target;
  // The port is picked beforehand because it has to be written into the profile.
  auto listen = Port(varnix::os::PickPort());
  RefCore core(
      "hosts: {blocked.test: 127.0.0.99}\n"
      "dns:\n  enable: true\n  listen: 127.0.0.1:" +
      listen + "\n  nameserver: [" + Main() +
      "]\n"
      "rules:\n  - IP-CIDR,127.0.0.99/32,REJECT\n  - MATCH,DIRECT\n");
  // The core needs a moment to open its listener, and dig gets a single try below, so the test
  // waits first.
  ASSERT_TRUE(
      WaitForListener(static_cast<std::uint16_t>(std::stoi(listen)), std::chrono::seconds(5)));
  // dig is told to use UDP in one round and TCP in the other, so the listener is tried on both.
  // +short prints just the address, which makes the exact comparison possible.
  for (const auto* transport : {"+notcp", "+tcp"}) {
    for (const auto& [name, address] : std::vector<std::pair<std::string, std::string>>{
             {"web.test", "127.0.0.1"}, {"blocked.test", "127.0.0.99"}}) {
      auto dig = testing::RunToEnd("/usr/bin/dig", {"@127.0.0.1", "-p", listen, "+short",
                                                    "+tries=1", "+time=3", transport, name});
      EXPECT_EQ(dig.out, address + "\n") << transport << " " << name << ": " << dig.err;
    }
  }
  // Direct connections and IP rules meet names through the resolver.
  auto port = core.OpenMixedPort();
  EXPECT_EQ(FetchThrough(port, ProxyKind::kHttpConnect,
                         "http://web.test:" + Port(target.port()) + "/page"),
            "target says /page");
  EXPECT_EQ(FetchThrough(port, ProxyKind::kHttpConnect,
                         "http://blocked.test:" + Port(target.port()) + "/"),
            std::nullopt);
  // The failed fetch alone could also be a failed dial to 127.0.0.99. The log line proves that the
  // IP rule matched the address found for the name.
  bool rejected = false;
  // Reads the core's output until the line turns up, or until no line comes for two seconds.
  while (auto line = core.process().ReadLine(std::chrono::seconds(2))) {
    if (line->find("blocked.test:" + Port(target.port()) +
                   " match IP-CIDR(127.0.0.99/32) using REJECT") != std::string::npos) {
      rejected = true;
      break;
    }
  }
  EXPECT_TRUE(rejected);
  core.process().Signal(SIGTERM);
  EXPECT_EQ(core.process().Wait(std::chrono::seconds(5)), 0);
}

TEST_F(RefcoreDns, NameserversNamedWithANodeAreAskedThroughIt) {
  // A second core plays the proxy node: its mixed port accepts the SOCKS5 connections of the core
  // under test and sends them on directly.
  RefCore node(
      "rules:\n"
      "  - MATCH,DIRECT\n");
  auto node_port = Port(node.OpenMixedPort());
  // The node's upload counter is the witness: the nameserver is on loopback and could be reached
  // without the node, so a right answer alone would not show the way it took.
  auto uploaded = [&] { return node.Json("/connections")["uploadTotal"].get<std::uint64_t>(); };
  // All passes use the same listener port. That works because each pass destroys its core before
  // the next one starts.
  auto listen = Port(varnix::os::PickPort());
  auto plain = Port(main_->plain()), tls = Port(main_->tls()), https = Port(main_->https());
  // A plain nameserver is asked over TCP through the node; TLS and HTTPS run over its stream.
  for (const auto& [nameserver, via] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1:" + plain + "#node-a", "node-a"},
           {"tcp://127.0.0.1:" + plain + "#Proxy", "node-a"},
           {"tls://127.0.0.1:" + tls + "#node-a", "node-a"},
           {"https://127.0.0.1:" + https + "/dns-query#Proxy", "node-a"},
       }) {
    SCOPED_TRACE(nameserver);
    // The core is a process of its own, so the certificate to trust is handed to it in its
    // environment. The group Proxy holds only node-a, which is why the log is expected to name
    // node-a for both spellings.
    RefCore core(
        "proxies:\n  - {name: node-a, type: socks5, server: 127.0.0.1, port: " + node_port +
            "}\n"
            "proxy-groups:\n  - {name: Proxy, type: select, proxies: [node-a]}\n"
            "dns:\n  enable: true\n  listen: 127.0.0.1:" +
            listen + "\n  nameserver: ['" + nameserver +
            "']\n"
            "rules:\n  - MATCH,DIRECT\n",
        {"REFCORE_CA_FILE=" + certificate_->cert().string()});
    ASSERT_TRUE(
        WaitForListener(static_cast<std::uint16_t>(std::stoi(listen)), std::chrono::seconds(5)));
    // Read just before the query, so that an increase belongs to this pass and not to an earlier
    // one.
    auto before = uploaded();
    auto dig = testing::RunToEnd("/usr/bin/dig", {"@127.0.0.1", "-p", listen, "+short", "+tries=1",
                                                  "+time=5", "+tcp", "web.test"});
    EXPECT_EQ(dig.out, "127.0.0.1\n") << dig.err;
    EXPECT_GT(uploaded(), before);  // the query went through the node
    bool logged = false;
    // The log has to name the node as well: a [DNS] line for the nameserver's address that ends up
    // using the expected outbound.
    while (auto line = core.process().ReadLine(std::chrono::seconds(2))) {
      if (line->find("[DNS] 127.0.0.1:") != std::string::npos &&
          line->find("using " + via) != std::string::npos) {
        logged = true;
        break;
      }
    }
    EXPECT_TRUE(logged);
  }
}

TEST(RefcoreDnsListener, TakesOnlyLoopbackAddresses) {
  // Declared before the listeners that are given a reference to it, so it outlives them.
  ConnectionThreads threads;
  auto answer = [](std::string_view) -> varnix::errors::Result<std::string> { return ""; };
  // An IPv4 wildcard, an outside address and the IPv6 wildcard: ":::53" is the address :: followed
  // by port 53.
  for (const char* address : {"0.0.0.0:1053", "192.0.2.1:53", ":::53"}) {
    auto listener = DnsListener::Open(address, answer, threads);
    ASSERT_FALSE(listener) << address;
    EXPECT_NE(listener.error().Text().find("is not a loopback address"), std::string::npos)
        << listener.error().Text();
  }
  // Port 0 lets the system choose, so only the address part of the result can be compared.
  auto listener = DnsListener::Open("127.0.0.1:0", answer, threads);
  ASSERT_TRUE(listener) << listener.error().Text();
  EXPECT_TRUE((*listener)->Address().starts_with("127.0.0.1:"));
}

}  // namespace
}  // namespace refcore
