/*
 * Encrypts and authenticates messages with four AEAD ciphers, and derives or draws key bytes. The
 * cipher kind picks the library: three kinds run on OpenSSL contexts, XChaCha20-Poly1305 on
 * libsodium, and a null EVP cipher marks that second route. The constructor sets the key once;
 * Seal and Open then take a nonce per message and append to the caller's string. The contexts hold
 * the state of the message in progress, so calls to Seal, or to Open, on one object must not
 * overlap.
 */
#include "aead.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <stdexcept>

namespace refcore {
namespace {

const EVP_CIPHER* EvpCipher(AeadKind kind) {
  switch (kind) {
    case AeadKind::kAes128Gcm:
      return EVP_aes_128_gcm();
    case AeadKind::kAes256Gcm:
      return EVP_aes_256_gcm();
    case AeadKind::kChacha20Poly1305:
      return EVP_chacha20_poly1305();
    case AeadKind::kXchacha20Poly1305:
      return nullptr;  // libsodium's
  }
  return nullptr;
}

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

unsigned char* Bytes(std::string& text, std::size_t at) {
  return reinterpret_cast<unsigned char*>(text.data() + at);
}

}  // namespace

// Each context stays initialised for one direction, so sealing and opening can alternate without
// setting the key again. Freeing one that was never allocated (null) does nothing.
struct Aead::Context {
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  ~Context() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};

std::optional<AeadKind> AeadByName(std::string_view name) {
  if (name == "aes-128-gcm") return AeadKind::kAes128Gcm;
  if (name == "aes-256-gcm") return AeadKind::kAes256Gcm;
  if (name == "chacha20-ietf-poly1305" || name == "chacha20-poly1305") {
    return AeadKind::kChacha20Poly1305;
  }
  if (name == "xchacha20-ietf-poly1305") return AeadKind::kXchacha20Poly1305;
  return std::nullopt;
}

std::size_t AeadKeySize(AeadKind kind) {
  return kind == AeadKind::kAes128Gcm ? 16 : 32;
}

std::size_t AeadNonceSize(AeadKind kind) {
  return kind == AeadKind::kXchacha20Poly1305 ? 24 : 12;
}

// `key` must hold AeadKeySize(kind) bytes: the libraries get a bare pointer and read that many.
Aead::Aead(AeadKind kind, std::string_view key)
    : kind_(kind), key_(key), context_(std::make_unique<Context>()) {
  if (const EVP_CIPHER* cipher = EvpCipher(kind)) {
    // The key is set once; each message sets only its nonce.
    if (!context_->seal || !context_->open ||
        EVP_EncryptInit_ex(context_->seal, cipher, nullptr, Bytes(key_), nullptr) != 1 ||
        EVP_DecryptInit_ex(context_->open, cipher, nullptr, Bytes(key_), nullptr) != 1) {
      throw std::runtime_error("cipher set-up failed");
    }
  } else if (sodium_init() < 0) {
    throw std::runtime_error("libsodium set-up failed");
  }
}

Aead::~Aead() = default;

// The result goes behind what `out` already holds: with 2 bytes there and 5 in `plain`, `out`
// grows to 23, ciphertext at 2 to 6 and tag at 7 to 22. The inputs must not point into `out`, as
// the resize may move it. A nonce must not be used twice with one key.
void Aead::Seal(std::string_view nonce, std::string_view plain, std::string& out,
                std::string_view associated) {
  std::size_t start = out.size();
  out.resize(start + plain.size() + kAeadTagSize);
  if (kind_ == AeadKind::kXchacha20Poly1305) {
    crypto_aead_xchacha20poly1305_ietf_encrypt(Bytes(out, start), nullptr, Bytes(plain),
                                               plain.size(), Bytes(associated), associated.size(),
                                               nullptr, Bytes(nonce), Bytes(key_));
    return;
  }
  EVP_CIPHER_CTX* ctx = context_->seal;
  int length = 0;
  // The null cipher and key keep those set in the constructor.
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, Bytes(nonce));
  // A null output marks the bytes as associated data, which must come before the plaintext.
  if (!associated.empty()) {
    EVP_EncryptUpdate(ctx, nullptr, &length, Bytes(associated),
                      static_cast<int>(associated.size()));
  }
  EVP_EncryptUpdate(ctx, Bytes(out, start), &length, Bytes(plain), static_cast<int>(plain.size()));
  // These ciphers have no padding, so finishing writes no bytes here; it completes the tag, which
  // can be read only afterwards.
  EVP_EncryptFinal_ex(ctx, Bytes(out, start + plain.size()), &length);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, Bytes(out, start + plain.size()));
}

bool Aead::Open(std::string_view nonce, std::string_view sealed, std::string& out,
                std::string_view associated) {
  if (sealed.size() < kAeadTagSize) return false;
  std::size_t start = out.size();
  std::size_t plain_size = sealed.size() - kAeadTagSize;
  out.resize(start + plain_size);
  bool authentic = false;
  if (kind_ == AeadKind::kXchacha20Poly1305) {
    authentic = crypto_aead_xchacha20poly1305_ietf_decrypt(
                    Bytes(out, start), nullptr, nullptr, Bytes(sealed), sealed.size(),
                    Bytes(associated), associated.size(), Bytes(nonce), Bytes(key_)) == 0;
  } else {
    EVP_CIPHER_CTX* ctx = context_->open;
    int length = 0;
    std::string tag(sealed.substr(plain_size));
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, Bytes(nonce));
    if (!associated.empty()) {
      EVP_DecryptUpdate(ctx, nullptr, &length, Bytes(associated),
                        static_cast<int>(associated.size()));
    }
    // Plaintext lands in `out` before it is authenticated. The final step compares the tag, so the
    // tag must be set before it, and a mismatch cuts `out` back to `start`.
    EVP_DecryptUpdate(ctx, Bytes(out, start), &length, Bytes(sealed), static_cast<int>(plain_size));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag.data());
    authentic = EVP_DecryptFinal_ex(ctx, Bytes(out, start + plain_size), &length) == 1;
  }
  if (!authentic) out.resize(start);
  return authentic;
}

std::string PasswordKey(std::string_view password, std::size_t size) {
  // EVP_BytesToKey makes the named cipher's key size (32), which every AEAD here fits in.
  std::string key(32, '\0');
  // With MD5 and one round, the first 16 bytes are MD5(password) and the next 16 are MD5(those 16
  // + password), so a `size` of 16 leaves just the first digest.
  EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), nullptr, Bytes(password),
                 static_cast<int>(password.size()), 1, Bytes(key, 0), nullptr);
  key.resize(size);
  return key;
}

std::string HkdfSha1(std::string_view key, std::string_view salt, std::string_view info,
                     std::size_t size) {
  std::string out(size, '\0');
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  // Passes in the room in `out`. HKDF with SHA-1 yields at most 255 * 20 = 5100 bytes; a larger
  // `size` fails and throws.
  std::size_t length = size;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), Bytes(salt), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), Bytes(key), static_cast<int>(key.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), Bytes(info), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), Bytes(out, 0), &length) != 1) {
    throw std::runtime_error("HKDF failed");
  }
  return out;
}

std::string RandomBytes(std::size_t size) {
  std::string out(size, '\0');
  if (RAND_bytes(Bytes(out, 0), static_cast<int>(size)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return out;
}

}  // namespace refcore
