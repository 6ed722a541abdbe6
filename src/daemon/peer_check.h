// Who may drive the daemon: only this build's own executables. The build pins their SHA-256
// digests in a list beside the daemon; a peer (by the executable of its process) and the core a
// start names (by its file) must match one of them.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "core/errors.h"

namespace varnix::service {

class PeerCheck {
 public:
  virtual ~PeerCheck() = default;
  // The process on the other end of the socket runs a trusted executable.
  virtual errors::Status CheckPeer(pid_t pid) = 0;
  // A sealed in-memory copy of the file, made only when its bytes are a trusted executable: what
  // runs is exactly what was checked, whatever happens to the file afterwards. A file that cannot
  // be opened gives the system's error (HttpStatus 500), an untrusted one HttpStatus 403.
  virtual errors::Result<int> VerifiedCopy(const std::string& path) = 0;
};

inline constexpr const char* kTrustListName = "trusted-executables";

class DigestTrust final : public PeerCheck {
 public:
  // Reads the list ("<sha256 hex>  <name>" per line). Run as the superuser, the list must belong
  // to the superuser and be writable by nobody else, or nothing is trusted.
  static errors::Result<std::shared_ptr<DigestTrust>> Load(const std::string& list_path);

  errors::Status CheckPeer(pid_t pid) override;
  errors::Result<int> VerifiedCopy(const std::string& path) override;

 private:
  explicit DigestTrust(std::set<std::string> digests) : digests_(std::move(digests)) {}
  // Digest verdicts by file identity, so that status polls do not hash the app again and again.
  using Identity = std::tuple<dev_t, ino_t, off_t, long, long>;
  errors::Status CheckOpened(int fd, const std::string& shown_path);

  std::set<std::string> digests_;
  std::mutex mutex_;
  std::map<Identity, bool> verdicts_;
};

// SHA-256 of everything readable from the descriptor, as lowercase hexadecimal.
errors::Result<std::string> Sha256Hex(int fd);

}  // namespace varnix::service
