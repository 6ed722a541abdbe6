// What nodes' servers send back, read by the core's outbounds over real loopback connections. A
// server in this process answers every connection with the input, as a broken or hostile node
// might, and the node's reader takes it as far as it goes: SOCKS5 and HTTP CONNECT replies, VLESS
// and VMess answers, WebSocket frames, Shadowsocks chunks (sealed here under the node's key, so
// that their lengths and contents are what is searched, not the cipher), and Trojan's datagram
// frames. The input's first byte chooses the node and what it is asked for.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aead.h"
#include "dialer.h"
#include "trojan_frame.h"
#include "websocket_stream.h"

namespace {

using refcore::Proxy;

enum class Answer { kAsIs, kAfterWebSocketSwitch, kSealedShadowsocks };

struct Case {
  Proxy node;
  bool udp;
  Answer answer;
};

constexpr const char* kUuid = "5783a3e7-e373-51cd-8642-c83782b807c5";
constexpr const char* kPassword = "fuzz-pass";

std::vector<Case> Cases(std::uint16_t port) {
  auto node = [port](std::string type) {
    return Proxy{.name = "n", .type = std::move(type), .server = "127.0.0.1", .port = port};
  };
  Proxy socks5 = node("socks5"), http = node("http"), vless = node("vless"), vmess = node("vmess"),
        ss = node("ss");
  vless.uuid = vmess.uuid = kUuid;
  vless.udp = vmess.udp = true;
  vmess.cipher = "aes-128-gcm";
  ss.cipher = "chacha20-ietf-poly1305";
  ss.password = kPassword;
  Proxy vless_ws = vless;
  vless_ws.network = "ws";
  return {{socks5, false, Answer::kAsIs},
          {http, false, Answer::kAsIs},
          {vless, false, Answer::kAsIs},
          {vless, true, Answer::kAsIs},
          {vless_ws, false, Answer::kAfterWebSocketSwitch},
          {vless_ws, true, Answer::kAfterWebSocketSwitch},
          {vmess, false, Answer::kAsIs},
          {ss, false, Answer::kSealedShadowsocks}};
}

// A WebSocket server's switch to the protocol for the request `head`.
std::string WebSocketSwitch(const std::string& head) {
  const std::string name = "Sec-WebSocket-Key: ";
  auto at = head.find(name);
  if (at == std::string::npos) return {};
  at += name.size();
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         refcore::WebSocketAcceptFor(head.substr(at, head.find("\r\n", at) - at)) + "\r\n\r\n";
}

// A Shadowsocks server's answer: its salt, then chunks made from `input`, each a two-byte length
// as the input gives it (any value, too large ones included) and at most that much of what follows.
std::string SealedShadowsocks(std::string_view input) {
  auto kind = refcore::AeadKind::kChacha20Poly1305;
  std::size_t key_size = refcore::AeadKeySize(kind);
  std::string out(key_size, 's');
  refcore::Aead cipher(kind, refcore::HkdfSha1(refcore::PasswordKey(kPassword, key_size), out,
                                               "ss-subkey", key_size));
  std::string nonce(cipher.NonceSize(), '\0');
  auto seal = [&](std::string_view plain) {
    cipher.Seal(nonce, plain, out);
    for (auto& byte : nonce) {
      if (++reinterpret_cast<unsigned char&>(byte) != 0) break;
    }
  };
  while (input.size() >= 2) {
    std::size_t length =
        static_cast<std::uint8_t>(input[0]) << 8 | static_cast<std::uint8_t>(input[1]);
    input.remove_prefix(2);
    seal(std::string(1, static_cast<char>(length >> 8)) + static_cast<char>(length));
    auto payload = input.substr(0, std::min(length & 0x3fff, input.size()));
    input.remove_prefix(payload.size());
    seal(payload);
  }
  return out;
}

// Answers each connection with the answer of the input being run, then ends its side of it.
class NodeServer {
 public:
  NodeServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    std::thread([this] { Serve(); }).detach();  // for the life of the process
  }
  std::uint16_t port() const { return port_; }

  void Begin(std::string input, Answer answer) {
    std::lock_guard lock(mutex_);
    input_ = std::move(input);
    answer_ = answer;
  }
  // Closes the connections served for the input just run.
  void End() {
    std::lock_guard lock(mutex_);
    for (int fd : served_) ::close(fd);
    served_.clear();
  }

 private:
  void Serve() {
    for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      std::lock_guard lock(mutex_);
      std::string reply = input_;
      if (answer_ == Answer::kAfterWebSocketSwitch)
        reply = WebSocketSwitch(RequestHead(fd)) + reply;
      if (answer_ == Answer::kSealedShadowsocks) reply = SealedShadowsocks(reply);
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      served_.push_back(fd);
    }
  }

  static std::string RequestHead(int fd) {
    std::string head;
    char buffer[4096];
    pollfd wait{.fd = fd, .events = POLLIN};
    while (head.find("\r\n\r\n") == std::string::npos && ::poll(&wait, 1, 1000) == 1) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    return head;
  }

  int listener_;
  std::uint16_t port_;
  std::mutex mutex_;
  std::string input_;
  Answer answer_ = Answer::kAsIs;
  std::vector<int> served_;
};

void ReadStream(const Proxy& node) {
  auto stream = refcore::Dial(node, {.host = "target.test", .port = 80});
  if (!stream) return;
  (void)(*stream)->Write("GET / HTTP/1.1\r\n\r\n");
  std::string out;
  for (int reads = 0; reads < 64 && out.size() < (1 << 20); ++reads) {
    auto more = (*stream)->ReadSome(out, 16 * 1024);
    if (!more || !*more) break;
  }
}

void ReadDatagrams(const Proxy& node) {
  auto packets = refcore::ListenPackets(node);
  if (!packets) return;
  if (!(*packets)->Send({.peer = {.host = "192.0.2.1", .port = 53}, .payload = "query"})) return;
  for (int reads = 0; reads < 64 && !(*packets)->Closed(); ++reads) {
    pollfd wait{.fd = (*packets)->fd(), .events = POLLIN};
    if (!(*packets)->HasBuffered() && ::poll(&wait, 1, 200) != 1) break;
    if (!(*packets)->Receive()) break;  // the stream's end, too
  }
}

void ReadTrojanFrames(std::string_view data) {
  for (;;) {
    auto frame = refcore::DecodeTrojanFrame(data);
    if (!frame || !*frame) return;
    data.remove_prefix((*frame)->size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NodeServer server;
  static const std::vector<Case> cases = Cases(server.port());
  if (size == 0) return 0;
  std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] >= cases.size()) {
    ReadTrojanFrames(answer);
    return 0;
  }
  const auto& c = cases[data[0]];
  server.Begin(std::string(answer), c.answer);
  if (c.udp) {
    ReadDatagrams(c.node);
  } else {
    ReadStream(c.node);
  }
  server.End();
  return 0;
}
