// macOS: the core named by "bin_path" runs as the superuser (its tunnel needs it) once its code
// signature is valid and from the daemon's own signing identity. The file at the path is checked
// first for a clear refusal; the process is then started suspended and its own signature checked
// before it runs a single instruction, so a file swapped after the first check never runs.
// Built on macOS only.
#include <Security/Security.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "daemon/core_launcher.h"

extern char** environ;

namespace varnix::daemon {
namespace {

// The designated requirement of the running daemon: "signed by the same identity"; null when
// it cannot be read.
SecRequirementRef OwnRequirement() {
  SecCodeRef self = nullptr;
  SecStaticCodeRef own = nullptr;
  SecRequirementRef requirement = nullptr;
  if (SecCodeCopySelf(kSecCSDefaultFlags, &self) == errSecSuccess &&
      SecCodeCopyStaticCode(self, kSecCSDefaultFlags, &own) == errSecSuccess) {
    SecCodeCopyDesignatedRequirement(own, kSecCSDefaultFlags, &requirement);
  }
  for (CFTypeRef ref : {CFTypeRef(self), CFTypeRef(own)}) {
    if (ref != nullptr) CFRelease(ref);
  }
  return requirement;
}

bool FileSignedLikeSelf(const std::string& path, SecRequirementRef requirement) {
  SecStaticCodeRef named = nullptr;
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const UInt8*>(path.c_str()), path.size(), false);
  bool valid = requirement != nullptr && url != nullptr &&
               SecStaticCodeCreateWithPath(url, kSecCSDefaultFlags, &named) == errSecSuccess &&
               SecStaticCodeCheckValidity(named, kSecCSDefaultFlags, requirement) == errSecSuccess;
  for (CFTypeRef ref : {CFTypeRef(named), CFTypeRef(url)}) {
    if (ref != nullptr) CFRelease(ref);
  }
  return valid;
}

// `pid` is our own child, not yet waited for, so the pid names it and no other process.
bool ProcessSignedLikeSelf(pid_t pid, SecRequirementRef requirement) {
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberIntType, &pid);
  const void* keys[] = {kSecGuestAttributePid};
  const void* values[] = {number};
  CFDictionaryRef attributes = CFDictionaryCreate(
      nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  SecCodeRef guest = nullptr;
  bool valid = requirement != nullptr &&
               SecCodeCopyGuestWithAttributes(nullptr, attributes, kSecCSDefaultFlags, &guest) ==
                   errSecSuccess &&
               SecCodeCheckValidity(guest, kSecCSDefaultFlags, requirement) == errSecSuccess;
  for (CFTypeRef ref : {CFTypeRef(guest), CFTypeRef(attributes), CFTypeRef(number)}) {
    if (ref != nullptr) CFRelease(ref);
  }
  return valid;
}

errors::Error NotSigned(const std::string& path) {
  return errors::Error::Http(403, path + " is not signed by this product's identity");
}

class DarwinCoreLauncher final : public CoreLauncher {
 public:
  errors::Result<CoreStart> Prepare(const daemonapi::ClashData& data, const Requester&) override {
    if (!FileSignedLikeSelf(data.BinaryPath, requirement_)) {
      return std::unexpected(NotSigned(data.BinaryPath));
    }
    return [data, requirement = requirement_](int output_fd) -> errors::Result<pid_t> {
      CoreCommandLine command(data);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
      posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
      posix_spawnattr_t attributes;
      posix_spawnattr_init(&attributes);
      posix_spawnattr_setflags(&attributes,
                               POSIX_SPAWN_CLOEXEC_DEFAULT | POSIX_SPAWN_START_SUSPENDED);
      pid_t pid = 0;
      int rc = posix_spawn(&pid, data.BinaryPath.c_str(), &actions, &attributes,
                           command.argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attributes);
      if (rc != 0) return std::unexpected(errors::FromErrno("fork/exec", data.BinaryPath, rc));
      if (!ProcessSignedLikeSelf(pid, requirement)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(NotSigned(data.BinaryPath));
      }
      ::kill(pid, SIGCONT);
      return pid;
    };
  }

 private:
  // Kept for the daemon's life, shared by the starts it prepares.
  SecRequirementRef requirement_ = OwnRequirement();
};

}  // namespace

std::shared_ptr<CoreLauncher> NewCoreLauncher(CoreFiles) {
  return std::make_shared<DarwinCoreLauncher>();
}

}  // namespace varnix::daemon
