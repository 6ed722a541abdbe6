// The account password lives in the operating system's credential store, never in the state
// store: the Secret Service (libsecret) on Linux, the Keychain on macOS. The page reaches it
// through GET, PUT and DELETE "/api/credential/:account".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/platform.h"
#include "core/registry.h"
#include "errors/errors.h"

namespace varnix::credential {

// The answer when no credential store can be reached; the page shows it translated.
inline constexpr const char* kUnavailable = "error.credential.unavailable";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret, or empty when none is stored for the account.
  virtual errors::Result<std::string> Get(std::string_view account) = 0;
  virtual errors::Status Set(std::string_view account, std::string_view secret) = 0;
  // Deleting a missing credential is no error.
  virtual errors::Status Delete(std::string_view account) = 0;
};

// One store per system: credential_linux.cpp (the Secret Service of the user's session) and
// credential_darwin.cpp.
std::shared_ptr<CredentialStore> NewDarwinCredentialStore();
std::shared_ptr<CredentialStore> NewLinuxCredentialStore();
std::shared_ptr<CredentialStore> NewCredentialStore(Platform platform);

// Provider: the host's store.
errors::Result<std::shared_ptr<CredentialStore>> BuildCredentialStore(Registry& registry);
void BuildCredentialRoute(Registry& registry);

}  // namespace varnix::credential
