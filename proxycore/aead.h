// The AEAD ciphers of encrypted nodes, from OpenSSL (the GCM ciphers, ChaCha20-Poly1305) and
// libsodium (XChaCha20-Poly1305), with the key derivations their protocols use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace refcore {

enum class AeadKind { kAes128Gcm, kAes256Gcm, kChacha20Poly1305, kXchacha20Poly1305 };

// The profile's cipher name ("aes-128-gcm", "chacha20-ietf-poly1305", ...); nothing when unknown.
std::optional<AeadKind> AeadByName(std::string_view name);
std::size_t AeadKeySize(AeadKind kind);
std::size_t AeadNonceSize(AeadKind kind);
inline constexpr std::size_t kAeadTagSize = 16;

// One key of one cipher; sealing and opening take the nonce each time.
class Aead {
 public:
  Aead(AeadKind kind, std::string_view key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  std::size_t NonceSize() const { return AeadNonceSize(kind_); }
  // Appends the ciphertext of `plain` and its tag to `out`.
  void Seal(std::string_view nonce, std::string_view plain, std::string& out,
            std::string_view associated = {});
  // Appends the plaintext of `sealed` (ciphertext and tag) to `out`; false when it is not
  // authentic, `out` then unchanged.
  bool Open(std::string_view nonce, std::string_view sealed, std::string& out,
            std::string_view associated = {});

 private:
  struct Context;
  AeadKind kind_;
  std::string key_;
  std::unique_ptr<Context> context_;
};

// The key OpenSSL's EVP_BytesToKey makes from a password with MD5 (Shadowsocks' master key).
std::string PasswordKey(std::string_view password, std::size_t size);
// HKDF-SHA1 of `key` with `salt` and `info`, `size` bytes.
std::string HkdfSha1(std::string_view key, std::string_view salt, std::string_view info,
                     std::size_t size);
// `size` random bytes from the system's generator.
std::string RandomBytes(std::size_t size);

}  // namespace refcore
