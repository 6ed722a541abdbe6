// ss (Shadowsocks) nodes with AEAD ciphers. TCP: each side opens with a random salt, from which
// and the password-derived key HKDF-SHA1 makes that direction's subkey; then chunks of a sealed
// two-byte length and the sealed payload, the nonce counting up from zero at every seal. The
// first payload is the destination's address. UDP: each datagram is a salt and one sealed
// address-and-payload under a zero nonce.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "aead.h"
#include "outbounds.h"
#include "socks_address.h"

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Quote;
using varnix::errors::Result;
using varnix::errors::Status;

// The largest payload of one chunk, 16383 bytes, which fits in 14 bits. Write splits its data by
// it, and OpenChunks uses it as the mask for a received length.
constexpr std::size_t kMaxPayload = 0x3fff;
constexpr std::string_view kSubkeyInfo = "ss-subkey";

// The master key seals nothing itself; it is the input from which SessionCipher derives a subkey
// for each salt.
struct Keys {
  AeadKind kind;
  std::string master;
};

Keys KeysOf(const Proxy& node) {
  auto kind = *AeadByName(node.cipher);  // checked when the profile loaded
  return {kind, PasswordKey(node.password, AeadKeySize(kind))};
}

// A fresh salt gives a fresh subkey, which is what lets nonces start from zero again without
// repeating under the same key.
std::unique_ptr<Aead> SessionCipher(const Keys& keys, std::string_view salt) {
  return std::make_unique<Aead>(keys.kind,
                                HkdfSha1(keys.master, salt, kSubkeyInfo, AeadKeySize(keys.kind)));
}

// The little-endian counter nonce of one direction.
void Increment(std::string& nonce) {
  // The carry moves on only when a byte wraps to zero: ff 00 becomes 00 01, while 01 00 becomes 02
  // 00 and stops at once.
  for (auto& byte : nonce) {
    if (++reinterpret_cast<unsigned char&>(byte) != 0) break;
  }
}

// The two directions are independent, each with its own cipher and nonce. Incoming bytes go from
// the socket to sealed_, through OpenChunks to plain_, and from there to the reader.
class ShadowsocksStream : public Stream {
 public:
  ShadowsocksStream(Socket socket, const Keys& keys, std::string name)
      : socket_(std::move(socket)), keys_(keys), name_(std::move(name)) {}

  int fd() const override { return socket_.fd(); }
  // Opened bytes no longer show on the descriptor, so whoever waits on fd() has to ask here too or
  // may sleep over data that is ready.
  bool HasBuffered() const override { return !plain_.empty(); }

  Status Write(std::string_view data) override {
    std::string out;
    // The first write creates the salt and puts it at the front of the output, so it leaves
    // together with the first chunks. The cipher has to be made while `out` holds nothing but the
    // salt.
    if (!sealer_) {
      out = RandomBytes(AeadKeySize(keys_.kind));
      sealer_ = SessionCipher(keys_, out);
      seal_nonce_.assign(sealer_->NonceSize(), '\0');
    }
    // 20000 bytes become chunks of 16383 and 3617. With a seal for each length and each payload,
    // the nonce advances by four.
    while (!data.empty()) {
      auto chunk = data.substr(0, kMaxPayload);
      data.remove_prefix(chunk.size());
      Seal(BigEndian(chunk.size(), 2), out);
      Seal(chunk, out);
    }
    return WriteAll(fd(), out);
  }

  Result<bool> ReadSome(std::string& out, std::size_t limit) override {
    // One read may complete no chunk at all, so this repeats until something is opened or the
    // connection ends.
    while (plain_.empty()) {
      auto more = Receive();
      if (!more) return std::unexpected(more.error());
      if (!*more) return false;
    }
    std::size_t take = std::min(limit, plain_.size());
    out.append(plain_, 0, take);
    Consume(plain_, take);
    return true;
  }

 private:
  void Seal(std::string_view plain, std::string& out) {
    sealer_->Seal(seal_nonce_, plain, out);
    Increment(seal_nonce_);
  }

  // Reads once from the socket and opens every whole chunk it completes; false at a clean end.
  Result<bool> Receive() {
    char buffer[16 * 1024];
    ssize_t n;
    do {
      n = ::recv(fd(), buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(std::string("read: ") + std::strerror(errno));
    if (n == 0) {
      // answered_ turns true once a whole payload has been opened. An end before that is reported
      // as an error, since a server that cannot open the request may simply hang up.
      if (!answered_) {
        return Fail("shadowsocks node " + Quote(name_) +
                    " closed the connection without answering (wrong password or cipher?)");
      }
      if (!sealed_.empty()) return Fail("shadowsocks node " + Quote(name_) + ": answer cut short");
      return false;
    }
    sealed_.append(buffer, static_cast<std::size_t>(n));
    if (auto ok = OpenChunks(); !ok) return std::unexpected(ok.error());
    return true;
  }

  Status OpenChunks() {
    if (!opener_) {
      std::size_t salt_size = AeadKeySize(keys_.kind);
      // A partial salt stays in sealed_ until a later read completes it.
      if (sealed_.size() < salt_size) return {};
      opener_ = SessionCipher(keys_, std::string_view(sealed_).substr(0, salt_size));
      open_nonce_.assign(opener_->NonceSize(), '\0');
      Consume(sealed_, salt_size);
    }
    // Opened bytes are counted here and removed in one go after the loop, so the views into
    // sealed_ stay valid meanwhile.
    std::size_t used = 0;
    for (;;) {
      std::string_view rest = std::string_view(sealed_).substr(used);
      // An empty payload_size_ means a sealed length comes next, a set one that its payload does.
      // It outlives the call, because a length whose payload is still on its way cannot be opened
      // again: the nonce has moved on.
      if (!payload_size_) {
        if (rest.size() < 2 + kAeadTagSize) break;
        std::string length;
        if (!Open(rest.substr(0, 2 + kAeadTagSize), length)) return Unauthentic();
        // Big-endian, so bytes 01 2c give 300.
        payload_size_ =
            (static_cast<std::uint8_t>(length[0]) << 8 | static_cast<std::uint8_t>(length[1])) &
            kMaxPayload;
        used += 2 + kAeadTagSize;
        continue;
      }
      if (rest.size() < *payload_size_ + kAeadTagSize) break;
      // One pass may open several chunks, so the payloads have to collect in plain_ in order, not
      // replace each other.
      if (!Open(rest.substr(0, *payload_size_ + kAeadTagSize), plain_)) return Unauthentic();
      used += *payload_size_ + kAeadTagSize;
      payload_size_.reset();
      answered_ = true;
    }
    Consume(sealed_, used);
    return {};
  }

  bool Open(std::string_view sealed, std::string& out) {
    bool ok = opener_->Open(open_nonce_, sealed, out);
    // One step per sealed piece, length or payload, to stay level with the sender's count.
    Increment(open_nonce_);
    return ok;
  }

  std::unexpected<varnix::errors::Error> Unauthentic() const {
    return Fail("shadowsocks node " + Quote(name_) +
                ": the answer failed authentication (wrong password or cipher?)");
  }

  Socket socket_;
  Keys keys_;
  std::string name_;
  // Both are null at first: sealer_ until the first write, opener_ until the server's whole salt
  // has arrived.
  std::unique_ptr<Aead> sealer_, opener_;
  std::string seal_nonce_, open_nonce_;
  std::string sealed_;  // read, not opened yet
  std::string plain_;   // opened, not handed out yet
  std::optional<std::size_t> payload_size_;
  bool answered_ = false;
};

// Keeps nothing from one datagram to the next: each has its own salt and so its own cipher, and a
// lost or reordered one does not affect the others.
class ShadowsocksPackets : public PacketConn {
 public:
  ShadowsocksPackets(Socket socket, const Keys& keys, std::string name)
      : socket_(std::move(socket)), keys_(keys), name_(std::move(name)) {}
  int fd() const override { return socket_.fd(); }

  Status Send(const Datagram& datagram) override {
    auto address = EncodeSocksAddress(datagram.peer);
    if (!address) return Fail("udp: bad destination " + Quote(datagram.peer.host));
    std::string packet = RandomBytes(AeadKeySize(keys_.kind));
    // The salt is read from `packet` before Seal adds the sealed text behind it.
    auto cipher = SessionCipher(keys_, packet);
    cipher->Seal(std::string(cipher->NonceSize(), '\0'), *address + datagram.payload, packet);
    if (::send(fd(), packet.data(), packet.size(), 0) < 0) {
      return Fail(std::string("udp send: ") + std::strerror(errno));
    }
    return {};
  }

  Result<std::optional<Datagram>> Receive() override {
    std::string packet(kMaxDatagram, '\0');
    ssize_t n = ::recv(fd(), packet.data(), packet.size(), 0);
    if (n < 0) return Fail(std::string("udp receive: ") + std::strerror(errno));
    packet.resize(static_cast<std::size_t>(n));
    std::size_t salt_size = AeadKeySize(keys_.kind);
    std::string plain;
    // The size test has to come first, as substr throws when the salt size lies beyond the end of
    // the packet.
    if (packet.size() < salt_size ||
        !SessionCipher(keys_, std::string_view(packet).substr(0, salt_size))
             ->Open(std::string(AeadNonceSize(keys_.kind), '\0'),
                    std::string_view(packet).substr(salt_size), plain)) {
      return Fail("shadowsocks node " + Quote(name_) + ": a datagram failed authentication");
    }
    auto from = DecodeSocksAddress(plain);
    if (!from) return Fail("shadowsocks node " + Quote(name_) + ": a datagram has no address");
    return Datagram{.peer = from->endpoint, .payload = plain.substr(from->size)};
  }

 private:
  Socket socket_;
  Keys keys_;
  std::string name_;
};

Status CheckShadowsocks(const Proxy& node) {
  if (auto ok = CheckServer(node); !ok) return ok;
  // KeysOf dereferences the same lookup untested, so an unknown cipher has to be stopped here.
  if (!AeadByName(node.cipher)) {
    return Fail("proxy " + Quote(node.name) + ": unsupported cipher " + Quote(node.cipher));
  }
  if (node.password.empty()) return Fail("proxy " + Quote(node.name) + ": needs a password");
  return {};
}

Result<std::unique_ptr<Stream>> DialShadowsocks(const Proxy& node, const Endpoint& to) {
  auto address = EncodeSocksAddress(to);
  if (!address) return Fail("shadowsocks: bad destination " + Quote(to.host));
  auto socket = ConnectToServer(node);
  if (!socket) return std::unexpected(socket.error());
  auto stream = std::make_unique<ShadowsocksStream>(std::move(*socket), KeysOf(node), node.name);
  // Sends the salt and the destination at once but waits for no answer, so a successful dial does
  // not prove the password right; that shows when the first reply is read.
  if (auto ok = stream->Write(*address); !ok) return std::unexpected(ok.error());
  return stream;
}

Result<std::unique_ptr<PacketConn>> ShadowsocksPacketsFor(const Proxy& node) {
  auto socket = ConnectUdp(node.server, node.port);
  if (!socket) return Fail("proxy " + Quote(node.name) + ": " + socket.error().Text());
  return std::make_unique<ShadowsocksPackets>(std::move(*socket), KeysOf(node), node.name);
}

}  // namespace

const Outbound kShadowsocksOutbound{.type = "ss",
                                    .display_name = "Shadowsocks",
                                    .check = CheckShadowsocks,
                                    .dial = DialShadowsocks,
                                    .silence_hint = "wrong password or cipher?",
                                    .listen_packets = ShadowsocksPacketsFor};

}  // namespace refcore
