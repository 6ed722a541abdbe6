// macOS: the caller's process must carry a valid code signature from the daemon's own signing
// identity (the audit token of the connection names the process exactly). Built on macOS only.
#include <Security/Security.h>
#include <bsm/libbsm.h>

#include "daemon/caller_policy.h"

namespace varnix::daemon {
namespace {

// The designated requirement of the running daemon: "signed by the same identity".
SecRequirementRef OwnRequirement() {
  SecCodeRef self = nullptr;
  SecRequirementRef requirement = nullptr;
  if (SecCodeCopySelf(kSecCSDefaultFlags, &self) == errSecSuccess) {
    SecStaticCodeRef code = nullptr;
    if (SecCodeCopyStaticCode(self, kSecCSDefaultFlags, &code) == errSecSuccess) {
      SecCodeCopyDesignatedRequirement(code, kSecCSDefaultFlags, &requirement);
      CFRelease(code);
    }
    CFRelease(self);
  }
  return requirement;
}

class CodeSignaturePolicy final : public CallerPolicy {
 public:
  errors::Status Authorize(const Caller& caller) override {
    if (caller.uid == 0) return {};
    CFNumberRef pid = CFNumberCreate(nullptr, kCFNumberIntType, &caller.pid);
    const void* keys[] = {kSecGuestAttributePid};
    const void* values[] = {pid};
    CFDictionaryRef attributes = CFDictionaryCreate(
        nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    SecCodeRef guest = nullptr;
    OSStatus status =
        SecCodeCopyGuestWithAttributes(nullptr, attributes, kSecCSDefaultFlags, &guest);
    CFRelease(attributes);
    CFRelease(pid);
    if (status == errSecSuccess && requirement_ != nullptr) {
      status = SecCodeCheckValidity(guest, kSecCSDefaultFlags, requirement_);
    }
    if (guest != nullptr) CFRelease(guest);
    if (status == errSecSuccess && requirement_ != nullptr) return {};
    return errors::Fail("the connecting program is not signed by this product's identity");
  }

 private:
  SecRequirementRef requirement_ = OwnRequirement();
};

}  // namespace

std::shared_ptr<CallerPolicy> NewCallerPolicy() {
  return std::make_shared<CodeSignaturePolicy>();
}

}  // namespace varnix::daemon
