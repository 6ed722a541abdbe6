/*
 * Decodes the key and the signature from base64 and has libsodium check the detached Ed25519
 * signature over the data, with a separate error text for each step that can fail.
 */
#include "upgrade/package_signature.h"

#include <sodium.h>

namespace varnix::upgrade {

errors::Status VerifySignature(std::string_view data, std::string_view signature_base64,
                               std::string_view public_key_base64) {
  // The call returns 1 when the library is already initialised, so repeating it is fine and only a
  // negative value is a failure.
  if (sodium_init() < 0) return errors::Fail("libsodium cannot start");
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  unsigned char signature[crypto_sign_BYTES];
  size_t key_size = 0, signature_size = 0;
  // The size test is needed because a shorter text decodes without error and would leave the end
  // of the array unset.
  if (sodium_base642bin(key, sizeof key, public_key_base64.data(), public_key_base64.size(),
                        nullptr, &key_size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      key_size != sizeof key) {
    return errors::Fail("the update key is not a base64 Ed25519 public key");
  }
  if (sodium_base642bin(signature, sizeof signature, signature_base64.data(),
                        signature_base64.size(), nullptr, &signature_size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      signature_size != sizeof signature) {
    return errors::Fail("the feed's edSignature is not a base64 Ed25519 signature");
  }
  if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size(), key) != 0) {
    return errors::Fail("the signature does not match the package and the update key");
  }
  return {};
}

}  // namespace varnix::upgrade
