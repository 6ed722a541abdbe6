/*
 * Serves SOCKS5 and HTTP proxy clients on one loopback port. ServeClient peeks at the first byte
 * to choose the protocol; the handler reads the request, has the dialer open a routed stream, and
 * moves the client and that stream into threads.Relay. SOCKS5 UDP is different: UdpAssociation
 * stays in the handler and polls until the client's TCP connection ends. Reads from a client have
 * a timeout during the handshake, which is lifted before relaying or serving UDP. A handler that
 * returns early has not moved the client.
 */
#include "mixed_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>
#include <sstream>

#include "dialer.h"
#include "rules.h"
#include "socks_address.h"

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Result;

constexpr std::chrono::seconds kHandshakeTimeout{30};

// The host is a name or an address in text form, without brackets; names are passed on unresolved.
struct Destination {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port", "[v6]:port", or "host" with the default port.
std::optional<Destination> ParseAuthority(std::string_view authority, std::uint16_t default_port) {
  // For example, "[::1]:8080" gives host "::1" and port 8080, and "example.com" keeps the default
  // port. An IPv6 address needs its brackets, because without them the last colon is taken as the
  // start of the port.
  Destination out{.port = default_port};
  std::string_view port_text;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  // The check for a final colon sends "example.com:" into the parser with an empty port text,
  // which fails there instead of falling back to the default port.
  if (!port_text.empty() || authority.ends_with(':')) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
      return std::nullopt;
    }
    out.port = static_cast<std::uint16_t>(port);
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

// The address and port a connection comes from, for the rules and the connection list.
void SetSource(Metadata& connection, const sockaddr_storage& address) {
  // Zeroed so that an address of another family leaves an empty source_ip.
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    connection.source_port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    connection.source_port = ntohs(v6.sin6_port);
  }
  connection.source_ip = text;
}

// The TCP connection of the client on `client_fd` to `to`.
Metadata ConnectionOf(int client_fd, const Destination& to) {
  Metadata connection{.host = to.host, .port = to.port};
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  // If the peer cannot be read, the connection goes on without a source address and port.
  if (::getpeername(client_fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0) {
    SetSource(connection, peer);
  }
  return connection;
}

// Copies what it needs from `routed` and leaves its stream alone, so callers can move the stream
// away in the same call.
ConnectionInfo Describe(std::string type, const Metadata& connection, const Routed& routed) {
  return {.type = std::move(type),
          .source_ip = connection.source_ip,
          .source_port = connection.source_port,
          .host = connection.host,
          .port = connection.port,
          .chains = routed.chains,
          .rule = routed.rule,
          .rule_payload = routed.rule_payload};
}

// A reply to a SOCKS5 request with an empty bound address.
std::string Socks5Reply(std::uint8_t code) {
  // The explicit lengths are needed because the reply contains zero bytes, at which a plain
  // literal would end. The result is 10 bytes: version, code, reserved byte, address type 1, four
  // address bytes and two port bytes.
  return std::string("\x05", 1) + static_cast<char>(code) +
         std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
}

// One SOCKS5 UDP association until its client closes the TCP connection that asked for it: each
// datagram goes to the node the rules choose for its destination, through one packet connection
// per node, and answers come back to the client with their source.
class UdpAssociation {
 public:
  // The router is held by reference and must outlive the association.
  UdpAssociation(Socket relay, const Router& route) : relay_(std::move(relay)), route_(route) {}

  void Run(int control_fd) {
    for (;;) {
      // The poll list is rebuilt each round because nodes_ can grow in FromClient and shrink at
      // the end of the round. The first two places are fixed; conns[i] belongs to fds[i + 2].
      std::vector<pollfd> fds = {{.fd = control_fd, .events = POLLIN},
                                 {.fd = relay_.fd(), .events = POLLIN}};
      // These point to the connections themselves, not to entries of nodes_: FromClient may append
      // to nodes_ and move its entries, but the connections they own stay where they are.
      std::vector<PacketConn*> conns;  // behind fds[2...]
      bool buffered = false;
      for (const auto& node : nodes_) {
        if (!node.conn) continue;
        fds.push_back({.fd = node.conn->fd(), .events = POLLIN});
        conns.push_back(node.conn.get());
        buffered = buffered || node.conn->HasBuffered();
      }
      // Data a connection has already buffered would not wake poll, so in that case poll just
      // looks at the descriptors and returns at once.
      if (::poll(fds.data(), fds.size(), buffered ? 0 : -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) {
        // Bytes on the control connection carry no meaning here and are thrown away; its end or an
        // error ends the association.
        char ignored[512];
        if (::recv(control_fd, ignored, sizeof ignored, 0) <= 0) return;
      }
      if (fds[1].revents) FromClient();
      for (std::size_t i = 0; i < conns.size(); ++i) {
        if (fds[i + 2].revents || conns[i]->HasBuffered()) FromNode(*conns[i]);
      }
      // A node's connection that ended is opened anew by the next datagram for it.
      std::erase_if(nodes_,
                    [](const NodePackets& node) { return node.conn && node.conn->Closed(); });
    }
  }

 private:
  // Entries for nodes that refused UDP count too. Once the table is full, datagrams for a further
  // node are dropped.
  static constexpr std::size_t kMaxNodes = 16;

  struct NodePackets {
    std::string name;
    std::unique_ptr<PacketConn> conn;  // nullptr: the node carries no UDP, logged once
  };

  void FromClient() {
    std::string packet(kMaxDatagram, '\0');
    sockaddr_storage from{};
    socklen_t size = sizeof from;
    ssize_t n = ::recvfrom(relay_.fd(), packet.data(), packet.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) return;
    packet.resize(static_cast<std::size_t>(n));
    // Stored before routing, because NodeFor gives this address to the router as the source.
    // FromNode sends answers to it as well.
    client_ = from;
    client_size_ = size;
    // RSV RSV FRAG, then the address; fragments are not supported and dropped.
    if (packet.size() < 4 || packet[2] != 0) return;
    // The address starts after the 3 header bytes. An IPv4 one takes 7 bytes (type, 4 for the
    // address, 2 for the port), so its payload starts at byte 10.
    auto to = DecodeSocksAddress(std::string_view(packet).substr(3));
    if (!to) return;
    auto* node = NodeFor(to->endpoint);
    if (!node || !node->conn) return;
    if (auto sent =
            node->conn->Send({.peer = to->endpoint, .payload = packet.substr(3 + to->size)});
        !sent) {
      spdlog::warn("[UDP] {}:{} via {}: {}", to->endpoint.host, to->endpoint.port, node->name,
                   sent.error().Text());
    }
  }

  void FromNode(PacketConn& conn) {
    // One datagram is taken per call; if more is buffered, Run comes back for it without waiting.
    auto datagram = conn.Receive();
    if (!datagram) {
      spdlog::warn("[UDP] {}", datagram.error().Text());
      return;
    }
    if (!*datagram) return;  // not whole yet
    auto address = EncodeSocksAddress((*datagram)->peer);
    if (!address || client_size_ == 0) return;
    // The client sees the same header layout it sends, with the node's reported peer as the
    // address.
    std::string packet = std::string("\0\0\0", 3) + *address + (*datagram)->payload;
    ::sendto(relay_.fd(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&client_),
             client_size_);
  }

  // Asks the router for each datagram, so one association can use several nodes, but opens a
  // packet connection just once per node name. The returned pointer refers into nodes_ and holds
  // only until that vector next changes.
  NodePackets* NodeFor(const Endpoint& to) {
    Metadata connection{.host = to.host, .port = to.port, .network = Network::kUdp};
    SetSource(connection, client_);
    auto route = route_(connection);
    if (!route) {
      spdlog::warn("[UDP] {}:{}: {}", to.host, to.port, route.error().Text());
      return nullptr;
    }
    const auto& name = route->node.name;
    auto known = std::find_if(nodes_.begin(), nodes_.end(),
                              [&](const NodePackets& node) { return node.name == name; });
    if (known != nodes_.end()) return &*known;
    if (nodes_.size() >= kMaxNodes) return nullptr;
    spdlog::info("[UDP] {}:{} match {}({}) using {}", to.host, to.port,
                 route->rule.empty() ? "None" : route->rule, route->rule_payload, name);
    // A failure is stored as an entry without a connection. Later datagrams for that node find it
    // and are dropped, with no further attempt or warning in this association.
    auto conn = ListenPackets(route->node);
    if (!conn) spdlog::warn("[UDP] {}:{} refused: {}", to.host, to.port, conn.error().Text());
    nodes_.push_back({name, conn ? std::move(*conn) : nullptr});
    return &nodes_.back();
  }

  Socket relay_;
  const Router& route_;
  std::vector<NodePackets> nodes_;
  sockaddr_storage client_{};
  // Zero until the first datagram arrives, which tells FromNode that there is nobody to answer
  // yet.
  socklen_t client_size_ = 0;
};

// Answers UDP ASSOCIATE with a datagram socket of our own on loopback and serves it.
void ServeUdpAssociate(int fd, const Router& route) {
  Socket relay(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the kernel choose a free port; getsockname then reads it back for the reply.
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (relay.fd() < 0 || ::bind(relay.fd(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(relay.fd(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    (void)WriteAll(fd, Socks5Reply(1));
    return;
  }
  std::string reply("\x05\x00\x00\x01", 4);
  // Address and port are already in network byte order, so their bytes are copied as they are.
  reply.append(reinterpret_cast<const char*>(&address.sin_addr), 4);
  reply.append(reinterpret_cast<const char*>(&address.sin_port), 2);
  if (!WriteAll(fd, reply)) return;
  // The control connection may stay silent for as long as the association lasts, so its read
  // timeout has to go.
  SetReadTimeout(fd, std::chrono::milliseconds(0));
  UdpAssociation(std::move(relay), route).Run(fd);
}

using Client = ConnectionThreads::Client;

// Goes through the greeting, the request and then either UDP service or a relayed connection. The
// version byte is not checked again, since ServeClient has already seen it.
void ServeSocks5(Client& client, const RoutedDialer& dial, const Router& route,
                 ConnectionTable& table, ConnectionThreads& threads) {
  int fd = client.fd();
  std::uint8_t hello[2];
  if (!ReadExact(fd, hello, 2)) return;
  std::string methods(hello[1], '\0');
  if (!ReadExact(fd, methods.data(), methods.size())) return;
  // Method 0 means no authentication and is the one method accepted; the answer 0xff tells the
  // client that none of its offers will do.
  if (methods.find('\0') == std::string::npos) {
    (void)WriteAll(fd, std::string("\x05\xff", 2));
    return;
  }
  if (!WriteAll(fd, std::string("\x05\x00", 2))) return;
  std::uint8_t request[4];
  if (!ReadExact(fd, request, 4)) return;
  Destination to;
  // Types 1 and 4 are raw IPv4 and IPv6 addresses, turned into text here; type 3 is a name
  // preceded by a length byte.
  if (request[3] == 1 || request[3] == 4) {
    std::uint8_t raw[16];
    char text[INET6_ADDRSTRLEN] = {};
    int family = request[3] == 1 ? AF_INET : AF_INET6;
    if (!ReadExact(fd, raw, family == AF_INET ? 4 : 16)) return;
    ::inet_ntop(family, raw, text, sizeof text);
    to.host = text;
  } else if (request[3] == 3) {
    std::uint8_t length = 0;
    if (!ReadExact(fd, &length, 1)) return;
    to.host.resize(length);
    if (!ReadExact(fd, to.host.data(), length)) return;
  } else {
    return;
  }
  std::uint8_t port[2];
  if (!ReadExact(fd, port, 2)) return;
  // The high byte comes first: 0x01 0xBB gives 443.
  to.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  // The address and port of a UDP request are read to get past them but are not used.
  if (request[1] == 3) return ServeUdpAssociate(fd, route);
  if (request[1] != 1) {  // CONNECT and UDP ASSOCIATE only
    (void)WriteAll(fd, Socks5Reply(7));
    return;
  }
  auto connection = ConnectionOf(fd, to);
  auto routed = dial(connection);
  if (!routed) {
    spdlog::warn("[TCP] dial {}:{} failed: {}", to.host, to.port, routed.error().Text());
    (void)WriteAll(fd, Socks5Reply(5));
    return;
  }
  // Must come before the relay call, which moves the client away. The success reply goes along
  // with it, while failures were answered above.
  SetReadTimeout(fd, std::chrono::milliseconds(0));
  threads.Relay(table, Describe("Socks5", connection, *routed), std::move(client),
                std::move(routed->stream), Socks5Reply(0));
}

// The request head with the target in origin form, hop-by-hop proxy headers dropped and the
// connection closed after one answer (the next request may be for another host).
std::string OriginHead(const std::string& method, const std::string& path,
                       const std::string& version, std::istringstream& header_lines) {
  std::string head = method + " " + path + " " + version + "\r\n";
  std::string line;
  while (std::getline(header_lines, line)) {
    // getline leaves the carriage return on the line; it is removed so that the blank line ending
    // the head is recognised, and added again on output.
    if (line.ends_with('\r')) line.pop_back();
    if (line.empty()) break;
    std::string name = ToLower(line.substr(0, line.find(':')));
    if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
        name == "keep-alive") {
      continue;
    }
    head += line + "\r\n";
  }
  return head + "Connection: close\r\n\r\n";
}

void ServeHttp(Client& client, const RoutedDialer& dial, ConnectionTable& table,
               ConnectionThreads& threads) {
  int fd = client.fd();
  auto head = ReadHttpHead(fd);
  if (!head) return;
  std::istringstream lines(*head);
  std::string method, target, version;
  lines >> method >> target >> version;
  // Skips the rest of the request line, so that OriginHead starts reading at the first header.
  lines.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  const std::string bad_request =
      "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  const std::string bad_gateway =
      "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  bool tunnel = method == "CONNECT";
  std::optional<Destination> to;
  std::string path = "/";
  if (tunnel) {
    to = ParseAuthority(target, 443);
  } else if (target.size() > 7 && strncasecmp(target.c_str(), "http://", 7) == 0) {
    auto slash = target.find('/', 7);
    to = ParseAuthority(std::string_view(target).substr(7, slash - 7), 80);
    if (slash != std::string::npos) path = target.substr(slash);
  }
  // Reached for a malformed authority and for targets in other forms, such as a bare path.
  if (!to) {
    (void)WriteAll(fd, bad_request);
    return;
  }
  auto connection = ConnectionOf(fd, *to);
  auto routed = dial(connection);
  if (!routed) {
    spdlog::warn("[TCP] dial {}:{} failed: {}", to->host, to->port, routed.error().Text());
    (void)WriteAll(fd, bad_gateway);
    return;
  }
  SetReadTimeout(fd, std::chrono::milliseconds(0));
  if (tunnel) {
    threads.Relay(table, Describe("HTTP Connect", connection, *routed), std::move(client),
                  std::move(routed->stream), "HTTP/1.1 200 Connection established\r\n\r\n");
  } else {
    // Unlike a tunnel, a plain request gets no reply made here; the rewritten head is passed on
    // instead, since the original was consumed from the client.
    threads.Relay(table, Describe("HTTP", connection, *routed), std::move(client),
                  std::move(routed->stream), {}, OriginHead(method, path, version, lines));
  }
}

// Serves one client, taking it over when it is relayed.
void ServeClient(Client& client, const RoutedDialer& dial, const Router& route,
                 ConnectionTable& table, ConnectionThreads& threads) {
  int fd = client.fd();
  SetReadTimeout(fd, kHandshakeTimeout);
  char first = 0;
  // Peeking leaves the byte in the socket for the handler. A client that closes or sends nothing
  // in time is dropped here.
  if (::recv(fd, &first, 1, MSG_PEEK) != 1) return;
  // A SOCKS5 greeting starts with version byte 5, whereas an HTTP method starts with a letter.
  if (first == 5) {
    ServeSocks5(client, dial, route, table, threads);
  } else {
    ServeHttp(client, dial, table, threads);
  }
}

}  // namespace

Result<std::unique_ptr<MixedListener>> MixedListener::Open(std::uint16_t port, RoutedDialer dial,
                                                           Router route, ConnectionTable& table,
                                                           ConnectionThreads& threads) {
  // A failed socket call is not tested separately: bind then fails on the invalid descriptor and
  // the error is returned from there.
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.fd(), SOMAXCONN) != 0) {
    return Fail(fmt::format("listen 127.0.0.1:{}: {}", port, std::strerror(errno)));
  }
  // With port 0 the kernel picks the port, so the actual one is read back for the listener to
  // report.
  socklen_t size = sizeof address;
  ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &size);
  return std::unique_ptr<MixedListener>(new MixedListener(std::move(socket),
                                                          ntohs(address.sin_port), std::move(dial),
                                                          std::move(route), table, threads));
}

MixedListener::MixedListener(Socket socket, std::uint16_t port, RoutedDialer dial, Router route,
                             ConnectionTable& table, ConnectionThreads& threads)
    : socket_(std::move(socket)),
      port_(port),
      dial_(std::move(dial)),
      route_(std::move(route)),
      table_(table),
      threads_(threads) {
  // Started in the body, once the members the thread uses have been initialised.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

MixedListener::~MixedListener() {
  ::shutdown(socket_.fd(), SHUT_RDWR);  // wakes the blocked accept
  // Joining here keeps the members alive until the accept loop has stopped using them.
  acceptor_.join();
}

void MixedListener::AcceptLoop() {
  // The handler has its own copies of the dialer and router and does not capture the listener. The
  // table and the threads are captured by reference and must outlive it.
  threads_.AcceptEach(socket_.fd(),
                      [dial = dial_, route = route_, &table = table_, &threads = threads_](
                          Client& client) { ServeClient(client, dial, route, table, threads); });
}

}  // namespace refcore
