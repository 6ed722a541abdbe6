// vmess nodes with the AEAD header (alterId 0), over the node's transport (node_transport.h).
// The request header (version 1, the body's IV and key, a check byte, options, the cipher,
// the command (1 TCP, 2 UDP), the destination port first, padding and an FNV-1a checksum) is
// sealed with AES-128-GCM under keys derived from the user's id, behind an authentication id of
// the current time. The body goes in chunks: a two-byte length and the payload sealed with the
// chosen cipher (or as it is for "none"), the nonce a chunk count before the rest of the IV; an
// empty chunk ends it. The answer opens with its own sealed header. Each UDP datagram is one
// chunk, one destination per stream.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <ctime>
#include <initializer_list>
#include <optional>
#include <span>

#include "aead.h"
#include "node_transport.h"
#include "outbounds.h"
#include "socks_address.h"
#include "stream_packets.h"
#include "uuid.h"

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Quote;
using varnix::errors::Result;
using varnix::errors::Status;

constexpr char kTcp = 1;
constexpr char kUdp = 2;
constexpr char kChunkStream = 0x01;  // the only option asked for: lengths go unmasked
constexpr std::size_t kMaxChunkPayload = 16 * 1024;
constexpr std::size_t kMaxChunk = 0xffff;

enum class Security : char { kAes128Gcm = 3, kChacha20Poly1305 = 4, kNone = 5 };

std::optional<Security> SecurityByName(std::string_view cipher) {
  if (cipher.empty() || cipher == "auto" || cipher == "aes-128-gcm") return Security::kAes128Gcm;
  if (cipher == "chacha20-poly1305") return Security::kChacha20Poly1305;
  if (cipher == "none") return Security::kNone;
  return std::nullopt;
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), size);
}

// The protocol's key derivation: HMAC-SHA256 keyed "VMess AEAD KDF", wrapped in one HMAC per
// element of `path`, each using the one inside it as its hash; the last element is outermost.
std::string KdfHash(std::span<const std::string_view> path, std::string_view message) {
  if (path.empty()) {
    constexpr std::string_view kRoot = "VMess AEAD KDF";
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    HMAC(EVP_sha256(), kRoot.data(), static_cast<int>(kRoot.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &size);
    return std::string(reinterpret_cast<char*>(out), size);
  }
  constexpr std::size_t kBlock = 64;  // SHA-256's, and so every level's; keys are shorter
  std::string inner_pad(kBlock, '\x36'), outer_pad(kBlock, '\x5c');
  for (std::size_t i = 0; i < path.back().size(); ++i) {
    inner_pad[i] ^= path.back()[i];
    outer_pad[i] ^= path.back()[i];
  }
  auto within = path.first(path.size() - 1);
  return KdfHash(within, outer_pad + KdfHash(within, inner_pad + std::string(message)));
}

std::string Kdf(std::string_view key, std::initializer_list<std::string_view> path,
                std::size_t size = 32) {
  return KdfHash(std::span(path.begin(), path.size()), key).substr(0, size);
}

// 16 bytes that show the server who asks, and when: the time, 4 random bytes and their CRC32,
// encrypted with AES-128 under a key of the user's.
std::string AuthId(const std::string& command_key) {
  std::string plain = BigEndian(static_cast<std::uint64_t>(std::time(nullptr)), 8) + RandomBytes(4);
  plain += BigEndian(
      crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size())), 4);
  std::string key = Kdf(command_key, {"AES Auth ID Encryption"}, 16);
  std::string out(32, '\0');
  int size = 0;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                    reinterpret_cast<const unsigned char*>(plain.data()), 16);
  out.resize(16);
  return out;
}

// One part of the request header sealed with AES-128-GCM under a derived key and nonce.
std::string SealHeaderPart(std::string_view key, std::string_view nonce, std::string_view plain,
                           std::string_view associated) {
  std::string out;
  Aead(AeadKind::kAes128Gcm, key.substr(0, 16)).Seal(nonce.substr(0, 12), plain, out, associated);
  return out;
}

std::uint32_t Fnv1a(std::string_view data) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char byte : data) hash = (hash ^ byte) * 16777619u;
  return hash;
}

// One direction of the body: chunks sealed with the cipher under the key, or left as they are.
class BodyCipher {
 public:
  BodyCipher(Security security, const std::string& key, std::string iv) : iv_(std::move(iv)) {
    if (security == Security::kAes128Gcm) {
      aead_ = std::make_unique<Aead>(AeadKind::kAes128Gcm, key);
    } else if (security == Security::kChacha20Poly1305) {
      std::string first = Digest(EVP_md5(), key);
      aead_ = std::make_unique<Aead>(AeadKind::kChacha20Poly1305, first + Digest(EVP_md5(), first));
    }
  }
  std::size_t Overhead() const { return aead_ ? kAeadTagSize : 0; }

  void Seal(std::string_view plain, std::string& out) {
    if (aead_) {
      aead_->Seal(NextNonce(), plain, out);
    } else {
      out += plain;
    }
  }
  bool Open(std::string_view sealed, std::string& out) {
    if (!aead_) {
      out += sealed;
      return true;
    }
    return aead_->Open(NextNonce(), sealed, out);
  }

 private:
  std::string NextNonce() { return BigEndian(count_++, 2) + iv_.substr(2, 10); }

  std::unique_ptr<Aead> aead_;  // none for "none"
  std::string iv_;
  std::uint16_t count_ = 0;  // wraps, as the protocol's does
};

// The secrets of one connection, chosen by the client.
struct Session {
  Security security;
  std::string key = RandomBytes(16), iv = RandomBytes(16);
  char check = RandomBytes(1)[0];  // the answer's header must repeat it
  std::string AnswerKey() const { return Digest(EVP_sha256(), key).substr(0, 16); }
  std::string AnswerIv() const { return Digest(EVP_sha256(), iv).substr(0, 16); }
};

// The sealed request header for `command` to the destination `address` (port first).
std::string RequestHeader(const Proxy& node, const Session& session, char command,
                          const std::string& address) {
  std::string padding = RandomBytes(static_cast<std::uint8_t>(RandomBytes(1)[0]) % 16);
  std::string header =
      '\x01' + session.iv + session.key + session.check + kChunkStream +
      static_cast<char>(padding.size() << 4 | static_cast<std::size_t>(session.security)) + '\0' +
      command + address + padding;
  header += BigEndian(Fnv1a(header), 4);
  std::string command_key =
      Digest(EVP_md5(), *UuidBytes(node.uuid) + "c48619fe-8f02-49e0-b9e9-edf763e17e21");
  std::string auth_id = AuthId(command_key);
  std::string nonce = RandomBytes(8);
  auto derive = [&](std::string_view what) { return Kdf(command_key, {what, auth_id, nonce}); };
  return auth_id +
         SealHeaderPart(derive("VMess Header AEAD Key_Length"),
                        derive("VMess Header AEAD Nonce_Length"), BigEndian(header.size(), 2),
                        auth_id) +
         nonce +
         SealHeaderPart(derive("VMess Header AEAD Key"), derive("VMess Header AEAD Nonce"), header,
                        auth_id);
}

// A server given an unknown id reads on for a while and closes without a word. Reads never wait
// for more than the transport has: the answer is taken apart as it comes.
class VmessStream : public Stream {
 public:
  VmessStream(std::unique_ptr<Stream> transport, Session session, std::string name)
      : transport_(std::move(transport)),
        session_(std::move(session)),
        name_(std::move(name)),
        sealer_(session_.security, session_.key, session_.iv),
        opener_(session_.security, session_.AnswerKey(), session_.AnswerIv()) {}

  int fd() const override { return transport_->fd(); }
  bool HasBuffered() const override {
    return !plain_.empty() || WholeChunk() || transport_->HasBuffered();
  }

  Status Write(std::string_view data) override {
    do {
      auto chunk = data.substr(0, kMaxChunkPayload);
      data.remove_prefix(chunk.size());
      if (auto ok = WriteChunk(chunk); !ok) return ok;
    } while (!data.empty());
    return {};
  }

  // The empty chunk that ends what is sent.
  void CloseWrite() override { (void)WriteChunk({}); }

  Result<bool> ReadSome(std::string& out, std::size_t limit) override {
    if (plain_.empty()) {
      auto chunk = ReadChunk();
      if (!chunk) return std::unexpected(chunk.error());
      if (!*chunk) return !ended_;  // nothing for the caller yet, or the end
      plain_ = std::move(**chunk);
    }
    std::size_t take = std::min(limit, plain_.size());
    out.append(plain_, 0, take);
    Consume(plain_, take);
    return true;
  }

  Status WriteChunk(std::string_view payload) {
    if (payload.size() + sealer_.Overhead() > kMaxChunk) return Fail("vmess: chunk too large");
    std::string sealed;
    sealer_.Seal(payload, sealed);
    return transport_->Write(BigEndian(sealed.size(), 2) + sealed);
  }

  // The next chunk's payload, reading at most once: nothing when none has arrived whole, and
  // once the answer has ended (with its empty chunk, or with the connection between chunks).
  Result<std::optional<std::string>> ReadChunk() {
    if (auto chunk = TakeChunk(); !chunk || *chunk || ended_) return chunk;
    auto more = transport_->ReadSome(raw_, 16 * 1024);
    if (!more) return Named(": " + more.error().Text());
    if (!*more) {
      if (!answered_ && raw_.empty()) {
        return Named(" closed the connection without answering (wrong uuid?)");
      }
      if (!raw_.empty()) return Named(": the answer was cut short");
      ended_ = true;
      return std::nullopt;
    }
    return TakeChunk();
  }

  bool Ended() const { return ended_; }

 private:
  std::unexpected<varnix::errors::Error> Named(const std::string& text) const {
    return Fail("vmess node " + Quote(name_) + text);
  }

  bool WholeChunk() const { return answered_ && LengthPrefixed(raw_); }

  // Takes the answer's header off `raw_` once it is there whole, then one whole chunk.
  Result<std::optional<std::string>> TakeChunk() {
    if (!answered_) {
      if (auto ok = TakeAnswerHeader(); !ok) return std::unexpected(ok.error());
    }
    if (!WholeChunk()) return std::nullopt;
    std::string plain;
    auto sealed = *LengthPrefixed(raw_);
    if (!opener_.Open(sealed, plain)) return Named(": a chunk failed authentication");
    Consume(raw_, 2 + sealed.size());
    if (plain.empty()) {
      ended_ = true;
      return std::nullopt;
    }
    return plain;
  }

  // The answer's header: its sealed length, then itself, beginning with the check byte.
  Status TakeAnswerHeader() {
    constexpr std::size_t kSealedSize = 2 + kAeadTagSize;
    if (raw_.size() < kSealedSize) return {};
    std::string key = session_.AnswerKey(), iv = session_.AnswerIv();
    std::string size;
    if (!Aead(AeadKind::kAes128Gcm, Kdf(key, {"AEAD Resp Header Len Key"}, 16))
             .Open(Kdf(iv, {"AEAD Resp Header Len IV"}, 12), raw_.substr(0, kSealedSize), size)) {
      return Named(": the answer failed authentication");
    }
    std::size_t sealed_size =
        (static_cast<std::uint8_t>(size[0]) << 8 | static_cast<std::uint8_t>(size[1])) +
        kAeadTagSize;
    if (raw_.size() < kSealedSize + sealed_size) return {};
    std::string header;
    if (!Aead(AeadKind::kAes128Gcm, Kdf(key, {"AEAD Resp Header Key"}, 16))
             .Open(Kdf(iv, {"AEAD Resp Header IV"}, 12), raw_.substr(kSealedSize, sealed_size),
                   header) ||
        header.size() < 4 || header[0] != session_.check) {
      return Named(": the answer's header is malformed");
    }
    Consume(raw_, kSealedSize + sealed_size);
    answered_ = true;
    return {};
  }

  std::unique_ptr<Stream> transport_;
  Session session_;
  std::string name_;
  BodyCipher sealer_, opener_;
  std::string raw_;    // read, not taken apart yet: at most a chunk and one read
  std::string plain_;  // opened, not handed out yet
  bool answered_ = false;
  bool ended_ = false;
};

class VmessDatagrams : public DatagramStream {
 public:
  explicit VmessDatagrams(std::unique_ptr<VmessStream> stream) : stream_(std::move(stream)) {}
  int fd() const override { return stream_->fd(); }
  bool HasBuffered() const override { return stream_->HasBuffered(); }
  Status Send(std::string_view payload) override { return stream_->WriteChunk(payload); }

  Result<std::optional<std::string>> Receive() override {
    auto chunk = stream_->ReadChunk();
    if (chunk && !*chunk && stream_->Ended()) return Fail("vmess: the node ended a UDP stream");
    return chunk;
  }

 private:
  std::unique_ptr<VmessStream> stream_;
};

Status CheckVmess(const Proxy& node) {
  if (auto ok = CheckUserNode(node); !ok) return ok;
  if (!SecurityByName(node.cipher)) {
    return Fail("proxy " + Quote(node.name) + ": unsupported cipher " + Quote(node.cipher));
  }
  return {};
}

// The node's transport with the request for `command` to `to` sent.
Result<std::unique_ptr<VmessStream>> Open(const Proxy& node, char command, const Endpoint& to) {
  auto address = EncodePortFirstAddress(to);
  if (!address) return Fail("vmess: bad destination " + Quote(to.host));
  auto transport = OpenTransport(node);
  if (!transport) return std::unexpected(transport.error());
  Session session{.security = *SecurityByName(node.cipher)};
  if (auto ok = (*transport)->Write(RequestHeader(node, session, command, *address)); !ok) {
    return std::unexpected(ok.error());
  }
  return std::make_unique<VmessStream>(std::move(*transport), std::move(session), node.name);
}

Result<std::unique_ptr<Stream>> DialVmess(const Proxy& node, const Endpoint& to) {
  auto stream = Open(node, kTcp, to);
  if (!stream) return std::unexpected(stream.error());
  return std::move(*stream);
}

Result<std::unique_ptr<PacketConn>> VmessPacketsFor(const Proxy& node) {
  return PacketsOverStreams([node](const Endpoint& to) -> Result<std::unique_ptr<DatagramStream>> {
    auto stream = Open(node, kUdp, to);
    if (!stream) return std::unexpected(stream.error());
    return std::make_unique<VmessDatagrams>(std::move(*stream));
  });
}

}  // namespace

const Outbound kVmessOutbound{.type = "vmess",
                              .display_name = "Vmess",
                              .check = CheckVmess,
                              .dial = DialVmess,
                              .silence_hint = "wrong uuid?",
                              .listen_packets = VmessPacketsFor};

}  // namespace refcore
