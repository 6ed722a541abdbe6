// The Linux credential store: the Secret Service of the user's session (libsecret).
#include <libsecret/secret.h>

#include <algorithm>

#include "credential/credential.h"

namespace varnix::credential {
namespace {

// The schema name and the "account" attribute together find an item again, so changing either
// would hide secrets already stored. The schema is static because callers get its address.
const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "com.nuvrelnetwork.client.Credential",
      SECRET_SCHEMA_NONE,
      {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

// A failure to reach the service becomes the "unavailable" key; any other keeps its text.
errors::Error Failure(GError* error) {
  // Errors of the bus, of I/O and of the service's protocol count as unreachable; others, such as
  // a locked item's, keep their message.
  bool unreachable = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                     g_error_matches(error, SECRET_ERROR, SECRET_ERROR_PROTOCOL);
  errors::Error err(unreachable ? kUnavailable : error->message);
  g_error_free(error);
  return errors::Trace(err);
}

// Calls block until the service answers. Each copies its string_view into a std::string, as
// libsecret wants text ending in a zero byte.
class SecretServiceStore final : public CredentialStore {
 public:
  errors::Result<std::string> Get(std::string_view account) override {
    GError* error = nullptr;
    std::string name(account);
    gchar* secret =
        secret_password_lookup_sync(Schema(), nullptr, &error, "account", name.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(Failure(error));
    // Null without an error means nothing is stored, which callers get as an empty string.
    std::string value = secret != nullptr ? secret : "";
    secret_password_free(secret);  // wipes the memory
    return value;
  }

  errors::Status Set(std::string_view account, std::string_view secret) override {
    GError* error = nullptr;
    std::string name(account), value(secret);
    auto label = "Nuvrel Network account " + name;
    // Storing under an account that already has an item replaces its secret.
    secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                               nullptr, &error, "account", name.c_str(), nullptr);
    std::fill(value.begin(), value.end(), '\0');
    if (error != nullptr) return std::unexpected(Failure(error));
    return {};
  }

  errors::Status Delete(std::string_view account) override {
    GError* error = nullptr;
    std::string name(account);
    // The returned false is ignored: without an error it only says that nothing matched, which
    // counts as done.
    secret_password_clear_sync(Schema(), nullptr, &error, "account", name.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(Failure(error));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> NewLinuxCredentialStore() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace varnix::credential
