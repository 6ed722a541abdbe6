// The core speaks the protocols providers' nodes use, checked against servers nobody here wrote
// (Debian's shadowsocks-libev, trojan and v2ray) run as child processes on loopback: through the
// mixed port a request reaches a local web server and a datagram comes back from a local echo
// server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <tuple>

#include "harness.h"
#include "os/process.h"

namespace varnix::refcore_testing {
namespace {

using nlohmann::json;

// A node's server: a program run with a configuration file written for it, where $PORT stands
// for its port and $DIR for its folder.
class NodeServer {
 public:
  NodeServer(const std::string& program, const std::string& config_name, const std::string& config,
             const std::function<std::vector<std::string>(const std::string& config_path)>& args)
      : port_(os::PickPort()) {
    auto path = dir_ / config_name;
    MakeCertificate();
    testing::WriteFile(path, Fill(config));
    process_ = std::make_unique<testing::Child>(program, args(path.string()));
    if (!WaitForListener(port_, std::chrono::seconds(10))) {
      throw std::runtime_error(program + " did not start: " + process_->ReadToEnd({}));
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string Fill(std::string text) const {
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"$PORT", std::to_string(port_)},
          {"$DIR", dir_.path().string()}}) {
      for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) {
        text.replace(at, name.size(), value);
      }
    }
    return text;
  }

  // cert.pem and key.pem for node.test, for the servers that speak TLS.
  void MakeCertificate() const {
    auto made = testing::RunToEnd(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "2", "-subj", "/CN=node.test", "-addext", "subjectAltName=DNS:node.test",
         "-keyout", (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string()});
    if (made.status != 0) throw std::runtime_error("openssl: " + made.err);
  }

  testing::TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<testing::Child> process_;
};

NodeServer ShadowsocksServer(const std::string& cipher, const std::string& password) {
  return NodeServer("/usr/bin/ss-server", "ss.json",
                    R"({"server": "127.0.0.1", "server_port": $PORT, "password": ")" + password +
                        R"(", "method": ")" + cipher + R"(", "mode": "tcp_and_udp"})",
                    [](const std::string& config) {
                      return std::vector<std::string>{"-c", config};
                    });
}

// The node of `ProfileWith` in a controller path.
const std::string kNodePath = "/proxies/%F0%9F%87%AD%F0%9F%87%B0%20%E9%A6%99%E6%B8%AF%2001";

NodeServer TrojanServer(const std::string& password) {
  // A wrong password gets the fallback, where nobody listens, so the server closes the connection.
  return NodeServer("/usr/bin/trojan", "trojan.json",
                    R"({"run_type": "server", "local_addr": "127.0.0.1", "local_port": $PORT,
                        "remote_addr": "127.0.0.1", "remote_port": )" +
                        std::to_string(os::PickPort()) + R"(, "password": [")" + password +
                        R"("], "log_level": 2,
                        "ssl": {"cert": "$DIR/cert.pem", "key": "$DIR/key.pem",
                                "alpn": ["http/1.1"]}})",
                    [](const std::string& config) {
                      return std::vector<std::string>{"-c", config};
                    });
}

// Debian's Dante SOCKS server, for CONNECT and UDP ASSOCIATE from loopback without a password.
NodeServer DanteServer() {
  return NodeServer("/usr/sbin/danted", "danted.conf",
                    "logoutput: stderr\n"
                    "internal: 127.0.0.1 port = $PORT\n"
                    "external: 127.0.0.1\n"
                    "clientmethod: none\n"
                    "socksmethod: none\n"
                    "user.privileged: root\n"
                    "user.unprivileged: nobody\n"
                    "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                    "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                    "  command: connect udpassociate udpreply }\n",
                    [](const std::string& config) {
                      return std::vector<std::string>{"-f", config};
                    });
}

// Debian's v2ray serving one `protocol` ("vless" or "vmess") for the user `uuid`, its transport
// given as v2ray's "streamSettings"; what it is asked for goes out directly.
NodeServer V2rayServer(const std::string& protocol, const std::string& uuid,
                       const std::string& stream_settings) {
  std::string settings = protocol == "vless"
                             ? R"({"clients": [{"id": ")" + uuid + R"("}], "decryption": "none"})"
                             : R"({"clients": [{"id": ")" + uuid + R"(", "alterId": 0}]})";
  return NodeServer("/usr/bin/v2ray", "v2ray.json",
                    R"({"log": {"loglevel": "warning", "access": "$DIR/access.log"},
                        "inbounds": [{"listen": "127.0.0.1", "port": $PORT, "protocol": ")" +
                        protocol + R"(", "settings": )" + settings + R"(, "streamSettings": )" +
                        stream_settings + R"(}],
                        "outbounds": [{"protocol": "freedom"}]})",
                    [](const std::string& config) {
                      return std::vector<std::string>{"-config", config};
                    });
}

// v2ray's transports: plain TCP, TLS with the test certificate, and WebSocket (over either).
const std::string kV2rayTcp = R"({"network": "tcp"})";
const std::string kV2rayTls = R"({"network": "tcp", "security": "tls", "tlsSettings": {
    "certificates": [{"certificateFile": "$DIR/cert.pem", "keyFile": "$DIR/key.pem"}]}})";
std::string V2rayWs(const std::string& path, bool tls) {
  return R"({"network": "ws", "wsSettings": {"path": ")" + path + R"("})" +
         (tls ? R"(, "security": "tls", "tlsSettings": {"certificates": [
                    {"certificateFile": "$DIR/cert.pem", "keyFile": "$DIR/key.pem"}]}})"
              : "}");
}

const std::string kUuid = "5783a3e7-e373-51cd-8642-c83782b807c5";

// A socket of `type` bound to a free port on 127.0.0.1, and the port.
std::pair<int, std::uint16_t> LoopbackSocket(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if (::bind(fd, raw, size) != 0 || ::getsockname(fd, raw, &size) != 0) {
    throw std::runtime_error("cannot bind on loopback");
  }
  return {fd, ntohs(address.sin_port)};
}

// A UDP port that takes datagrams and never answers them.
class SilentUdpPort {
 public:
  SilentUdpPort() { std::tie(fd_, port_) = LoopbackSocket(SOCK_DGRAM); }
  ~SilentUdpPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
};

// A profile whose first node is `node` (the inside of a flow mapping, without name, server and
// port), chosen by the group every request goes to; `more` lists further nodes.
std::string ProfileWith(const std::string& node, std::uint16_t server_port,
                        const std::string& more = "") {
  return "proxies:\n  - {name: \"🇭🇰 香港 01\", server: 127.0.0.1, port: " +
         std::to_string(server_port) + ", " + node + "}\n" + more +
         "proxy-groups:\n"
         "  - {name: NuvrelNetwork, type: select, proxies: [\"🇭🇰 香港 01\"]}\n"
         "rules:\n"
         "  - MATCH,NuvrelNetwork\n";
}

struct ProtocolCase {
  std::string label;
  std::function<NodeServer()> server;
  std::string node;  // the node's keys besides name, server and port
  bool udp;
};

std::vector<ProtocolCase> Cases() {
  std::vector<ProtocolCase> cases;
  for (std::string cipher :
       {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"}) {
    cases.push_back({"ss " + cipher, [cipher] { return ShadowsocksServer(cipher, "s3cret-pass"); },
                     "type: ss, cipher: " + cipher + ", password: s3cret-pass, udp: true", true});
  }
  cases.push_back({"socks5", [] { return DanteServer(); }, "type: socks5, udp: true", true});
  cases.push_back({"trojan", [] { return TrojanServer("s3cret-pass"); },
                   "type: trojan, password: s3cret-pass, sni: node.test, skip-cert-verify: true, "
                   "alpn: [http/1.1], udp: true",
                   true});
  const std::string user = "uuid: " + kUuid + ", udp: true";
  cases.push_back({"vless plain", [] { return V2rayServer("vless", kUuid, kV2rayTcp); },
                   "type: vless, " + user, true});
  cases.push_back({"vless tls", [] { return V2rayServer("vless", kUuid, kV2rayTls); },
                   "type: vless, tls: true, servername: node.test, skip-cert-verify: true, " + user,
                   true});
  cases.push_back(
      {"vless ws", [] { return V2rayServer("vless", kUuid, V2rayWs("/vl", false)); },
       "type: vless, network: ws, ws-opts: {path: /vl, headers: {Host: node.test}}, " + user,
       true});
  for (std::string cipher : {"aes-128-gcm", "chacha20-poly1305", "none"}) {
    cases.push_back({"vmess " + cipher, [] { return V2rayServer("vmess", kUuid, kV2rayTcp); },
                     "type: vmess, alterId: 0, cipher: " + cipher + ", " + user, true});
  }
  cases.push_back({"vmess tls ws", [] { return V2rayServer("vmess", kUuid, V2rayWs("/vm", true)); },
                   "type: vmess, alterId: 0, cipher: auto, tls: true, servername: node.test, "
                   "skip-cert-verify: true, network: ws, ws-opts: {path: /vm}, " +
                       user,
                   true});
  return cases;
}

TEST(RefcoreProtocols, EachNodeTypeCarriesTcpAndUdpThroughItsServer) {
  TargetServer target;
  UdpEcho echo;
  SilentUdpPort silent;
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.label);
    auto server = c.server();
    RefCore core(ProfileWith(c.node, server.port()));
    auto port = core.OpenMixedPort();
    EXPECT_EQ(FetchThrough(port, ProxyKind::kSocks5, target.Url("/via-socks")),
              "target says /via-socks");
    EXPECT_EQ(FetchThrough(port, ProxyKind::kHttpConnect, target.Url("/via-connect")),
              "target says /via-connect");
    // A destination given by name reaches the server as a name.
    EXPECT_EQ(FetchThrough(port, ProxyKind::kSocks5,
                           "http://localhost:" + std::to_string(target.port()) + "/by-name"),
              "target says /by-name");
    if (c.udp) {
      // The largest datagram every server here takes whole.
      std::string large(1200, 'x');
      EXPECT_EQ(EchoThroughSocks5(port, echo.port(), "ping", {silent.port()}), "ping");
      EXPECT_TRUE(EchoThroughSocks5(port, echo.port(), large) == large);
    }
    auto delay = core.Call("GET", kNodePath + "/delay?timeout=5000&url=" + target.Url("/"));
    EXPECT_EQ(delay.status, 200) << delay.body;
  }
}

TEST(RefcoreProtocols, AWrongPasswordFailsTheDelayTestWithAClearError) {
  TargetServer target;
  struct Case {
    std::function<NodeServer()> server;
    std::string node;
    std::string error;  // the hint the core gives, whether the server holds or closes
  };
  for (const auto& c : std::vector<Case>{
           // A Shadowsocks server holds a connection it cannot decrypt, answering nothing, and
           // closes it once the core gives up.
           {[] { return ShadowsocksServer("aes-256-gcm", "right-pass"); },
            "type: ss, cipher: aes-256-gcm, password: wrong-pass", "(wrong password or cipher?)"},
           {[] { return TrojanServer("right-pass"); },
            "type: trojan, password: wrong-pass, skip-cert-verify: true", "wrong password?"},
           // v2ray closes a VLESS connection of an unknown user at once, and reads a VMess one on
           // for a while before it closes.
           {[] { return V2rayServer("vless", kUuid, kV2rayTcp); },
            "type: vless, uuid: 00000000-0000-4000-8000-000000000000", "wrong uuid?"},
           {[] { return V2rayServer("vmess", kUuid, kV2rayTcp); },
            "type: vmess, cipher: auto, uuid: 00000000-0000-4000-8000-000000000000", "wrong uuid?"},
       }) {
    SCOPED_TRACE(c.node);
    auto server = c.server();
    RefCore core(ProfileWith(c.node, server.port()));
    auto delay = core.Call("GET", kNodePath + "/delay?timeout=1500&url=" + target.Url("/"));
    EXPECT_EQ(delay.status, 503);
    EXPECT_NE(json::parse(delay.body)["message"].get<std::string>().find(c.error),
              std::string::npos)
        << delay.body;
  }
}

// A broken, hostile or odd node's server, which no package has: each connection gets
// `answer(what it sent first)` and is closed, or with `hold` kept open as long as the server.
class CannedServer {
 public:
  explicit CannedServer(std::function<std::string(const std::string&)> answer, bool hold = false) {
    std::tie(listener_, port_) = LoopbackSocket(SOCK_STREAM);
    if (::listen(listener_, 8) != 0) throw std::runtime_error("canned server: cannot listen");
    serving_ = std::thread([this, hold, answer = std::move(answer)] {
      for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::string request(64 * 1024, '\0');
        pollfd wait{.fd = fd, .events = POLLIN};
        ssize_t n = ::poll(&wait, 1, 5000) == 1 ? ::recv(fd, request.data(), request.size(), 0) : 0;
        request.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        std::string reply = answer(request);
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (hold) {
          held_.push_back(fd);
        } else {
          ::close(fd);
        }
      }
    });
  }
  ~CannedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    serving_.join();
    ::close(listener_);
    for (int fd : held_) ::close(fd);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_;
  std::uint16_t port_;
  std::thread serving_;
  std::vector<int> held_;  // the serving thread's until it has ended
};

// A WebSocket server's switch to the protocol for the request `head`, followed by `frames`.
std::string SwitchToWebSocket(const std::string& head, const std::string& frames) {
  const std::string name = "Sec-WebSocket-Key: ";
  auto at = head.find(name) + name.size();
  std::string text =
      head.substr(at, head.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE], accept[64];
  unsigned size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  int accept_size = EVP_EncodeBlock(accept, digest, static_cast<int>(size));
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         std::string(reinterpret_cast<char*>(accept), static_cast<std::size_t>(accept_size)) +
         "\r\n\r\n" + frames;
}

TEST(RefcoreProtocols, MalformedAnswersFailWithAClearError) {
  TargetServer target;
  const std::string vless = "type: vless, uuid: " + kUuid;
  const std::string vless_ws = vless + ", network: ws";
  struct Case {
    std::string node;
    std::function<std::string(const std::string&)> answer;
    std::string error;
  };
  auto fixed = [](std::string bytes) { return [bytes](const std::string&) { return bytes; }; };
  auto frames = [](std::string bytes) {
    return [bytes](const std::string& head) { return SwitchToWebSocket(head, bytes); };
  };
  for (const auto& c : std::vector<Case>{
           {vless, fixed(std::string("\x01\x00", 2)), ": not a VLESS answer"},
           {vless, fixed(std::string("\x00\x09", 2) + "abc"), ": the answer was cut short"},
           {"type: vmess, cipher: auto, uuid: " + kUuid, fixed(std::string(18, '\x7f')),
            ": the answer failed authentication"},
           {"type: vmess, cipher: none, uuid: " + kUuid, fixed("abc"),
            ": the answer was cut short"},
           {vless_ws, fixed("HTTP/1.1 403 Forbidden\r\n\r\n"),
            "websocket: the server answered \"HTTP/1.1 403 Forbidden\" for \"/\""},
           {vless_ws, fixed("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: x\r\n\r\n"),
            "Sec-WebSocket-Accept does not match"},
           {vless_ws, fixed(std::string(20000, 'h')), "the answer's head is too long"},
           {vless_ws, frames(std::string("\x82\x82mask\x00\x00", 8)),
            "vless node \"🇭🇰 香港 01\": websocket: the server sent a masked frame"},
           {vless_ws, frames("\x89\x7e\x00\xc8" + std::string(200, 'p')),
            "websocket: a malformed frame"},
           {vless_ws, frames(std::string("\x82\x05\x00\x00", 4)),
            "websocket: a frame was cut short"},
       }) {
    SCOPED_TRACE(c.node + ": " + c.error);
    CannedServer server(c.answer);
    RefCore core(ProfileWith(c.node, server.port()));
    auto delay = core.Call("GET", kNodePath + "/delay?timeout=3000&url=" + target.Url("/"));
    EXPECT_EQ(delay.status, 503);
    EXPECT_NE(json::parse(delay.body)["message"].get<std::string>().find(c.error),
              std::string::npos)
        << delay.body;
  }
}

TEST(RefcoreProtocols, AStreamOfUdpThatHoldsNoDatagramHoldsUpNoOther) {
  // The first destination's stream only ever gets a WebSocket ping; the second one's answers.
  std::atomic<int> connections = 0;
  CannedServer server(
      [&](const std::string& head) {
        std::string answer = std::string("\x82\x08\x00\x00\x00\x04", 6) + "pong";
        return SwitchToWebSocket(head, connections++ == 0 ? std::string("\x89\x00", 2) : answer);
      },
      /*hold=*/true);
  RefCore core(ProfileWith("type: vless, network: ws, udp: true, uuid: " + kUuid, server.port()));
  EXPECT_EQ(EchoThroughSocks5(core.OpenMixedPort(), 2, "ping", {1}), "pong");
}

TEST(RefcoreProtocols, NodesOfTypesThisCoreLacksAreListedAndFailWhenDialled) {
  TargetServer target;
  const std::string user = ", server: 127.0.0.1, port: 443, uuid: " + kUuid + "}\n";
  RefCore core(ProfileWith("type: hysteria2, password: p, up: 100", 443,
                           "  - {name: wg, type: wireguard, server: 127.0.0.1, port: 51820}\n"
                           "  - {name: grpc, type: vmess, network: grpc" +
                               user + "  - {name: vision, type: vless, flow: xtls-rprx-vision" +
                               user));
  EXPECT_EQ(core.Json(kNodePath)["type"], "Hysteria2");
  EXPECT_EQ(core.Json("/proxies/wg")["type"], "Wireguard");
  auto port = core.OpenMixedPort();
  EXPECT_FALSE(FetchThrough(port, ProxyKind::kSocks5, target.Url("/")));
  auto delay = core.Call("GET", kNodePath + "/delay?timeout=1500&url=" + target.Url("/"));
  EXPECT_EQ(delay.status, 503);
  EXPECT_EQ(json::parse(delay.body)["message"],
            "proxy \"🇭🇰 香港 01\": type \"hysteria2\" is not supported by this core");
  // A transport or an extension this core lacks loads too, and fails when dialled.
  for (auto [name, error] :
       {std::pair{"grpc", "network \"grpc\""}, {"vision", "flow \"xtls-rprx-vision\""}}) {
    auto refused = core.Call(
        "GET", std::string("/proxies/") + name + "/delay?timeout=1500&url=" + target.Url("/"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(json::parse(refused.body)["message"],
              std::string("proxy \"") + name + "\": " + error + " is not supported by this core");
  }
}

}  // namespace
}  // namespace varnix::refcore_testing
