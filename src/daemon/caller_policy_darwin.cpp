// macOS: the caller's process must carry a valid code signature from the daemon's own signing
// identity. The process is the one the connection's audit token names. Built on macOS only.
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
    // The audit token, not the pid: a pid may name another process by the time it is looked up.
    CFDataRef token =
        CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(caller.audit_token.data()),
                     sizeof caller.audit_token);
    const void* keys[] = {kSecGuestAttributeAudit};
    const void* values[] = {token};
    CFDictionaryRef attributes = CFDictionaryCreate(
        nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    SecCodeRef guest = nullptr;
    OSStatus status =
        SecCodeCopyGuestWithAttributes(nullptr, attributes, kSecCSDefaultFlags, &guest);
    CFRelease(attributes);
    CFRelease(token);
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
