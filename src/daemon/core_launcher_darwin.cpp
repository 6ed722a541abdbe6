// macOS: the core named by "bin_path" runs as the superuser (its tunnel needs it) once its code
// signature is valid and from the daemon's own signing identity. Built on macOS only.
#include <Security/Security.h>
#include <spawn.h>

#include "daemon/core_launcher.h"

extern char** environ;

namespace varnix::daemon {
namespace {

bool SignedLikeSelf(const std::string& path) {
  SecCodeRef self = nullptr;
  SecStaticCodeRef own = nullptr, named = nullptr;
  SecRequirementRef requirement = nullptr;
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const UInt8*>(path.c_str()), path.size(), false);
  bool valid =
      SecCodeCopySelf(kSecCSDefaultFlags, &self) == errSecSuccess &&
      SecCodeCopyStaticCode(self, kSecCSDefaultFlags, &own) == errSecSuccess &&
      SecCodeCopyDesignatedRequirement(own, kSecCSDefaultFlags, &requirement) == errSecSuccess &&
      SecStaticCodeCreateWithPath(url, kSecCSDefaultFlags, &named) == errSecSuccess &&
      SecStaticCodeCheckValidity(named, kSecCSDefaultFlags, requirement) == errSecSuccess;
  for (CFTypeRef ref : {CFTypeRef(self), CFTypeRef(own), CFTypeRef(named), CFTypeRef(requirement),
                        CFTypeRef(url)}) {
    if (ref != nullptr) CFRelease(ref);
  }
  return valid;
}

class DarwinCoreLauncher final : public CoreLauncher {
 public:
  errors::Result<CoreStart> Prepare(const daemonapi::ClashData& data, const Requester&) override {
    if (!SignedLikeSelf(data.BinaryPath)) {
      return std::unexpected(
          errors::Error::Http(403, data.BinaryPath + " is not signed by this product's identity"));
    }
    return [data](int output_fd) -> errors::Result<pid_t> {
      CoreCommandLine command(data);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
      posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
      posix_spawnattr_t attributes;
      posix_spawnattr_init(&attributes);
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_CLOEXEC_DEFAULT);
      pid_t pid = 0;
      int rc = posix_spawn(&pid, data.BinaryPath.c_str(), &actions, &attributes,
                           command.argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attributes);
      if (rc != 0) return std::unexpected(errors::FromErrno("fork/exec", data.BinaryPath, rc));
      return pid;
    };
  }
};

}  // namespace

std::shared_ptr<CoreLauncher> NewCoreLauncher(CoreFiles) {
  return std::make_shared<DarwinCoreLauncher>();
}

}  // namespace varnix::daemon
