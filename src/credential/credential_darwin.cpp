// The macOS credential store. The Keychain-backed store comes with the macOS shell; until then this
// platform has none to offer and every call says so.
#include "credential/credential.h"

namespace varnix::credential {
namespace {

class NoStore final : public CredentialStore {
 public:
  errors::Result<std::string> Get(std::string_view) override { return errors::Fail(kUnavailable); }
  errors::Status Set(std::string_view, std::string_view) override {
    return errors::Fail(kUnavailable);
  }
  errors::Status Delete(std::string_view) override { return errors::Fail(kUnavailable); }
};

}  // namespace

std::shared_ptr<CredentialStore> NewDarwinCredentialStore() {
  return std::make_shared<NoStore>();
}

}  // namespace varnix::credential
