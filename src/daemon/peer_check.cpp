/*
 * Decides by SHA-256 digest whether a program is one of those in a list read once by Load.
 * CheckPeer opens a process's executable and asks CheckOpened, which remembers its verdicts under
 * a mutex; VerifiedCopy hashes a sealed copy in memory instead, without using those verdicts, and
 * hands out the copy's descriptor. Both answer an unlisted digest with a 403 error.
 */
#include "daemon/peer_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

namespace varnix::service {
namespace {

errors::Error Refused(std::string text) {
  return errors::Error::Http(403, std::move(text));
}

}  // namespace

errors::Result<std::string> Sha256Hex(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errors::FromErrno("read", "", errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

errors::Result<std::shared_ptr<DigestTrust>> DigestTrust::Load(const std::string& list_path) {
  int fd = ::open(list_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", list_path, errno));
  struct stat st {};
  ::fstat(fd, &st);
  ::close(fd);
  // Owner and mode count only when running as the superuser: 0644 passes, while 0664 is refused
  // for the group's write bit.
  if (::geteuid() == 0 && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    return errors::Fail(list_path + " must belong to the superuser and be writable by nobody else");
  }
  std::ifstream in(list_path);
  std::set<std::string> digests;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string digest;
    // Only the first word counts, and only at 64 characters, the length of a SHA-256 in
    // hexadecimal; blank lines are passed over. Sha256Hex gives lowercase, so an uppercase entry
    // matches nothing.
    if (words >> digest && digest.size() == 64) digests.insert(digest);
  }
  return std::shared_ptr<DigestTrust>(new DigestTrust(std::move(digests)));
}

errors::Status DigestTrust::CheckOpened(int fd, const std::string& shown_path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errors::FromErrno("stat", shown_path, errno));
  // A change in any of these five values makes a new key, so the file is hashed again.
  Identity identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  {
    std::lock_guard lock(mutex_);
    if (auto it = verdicts_.find(identity); it != verdicts_.end()) {
      if (it->second) return {};
      return std::unexpected(Refused(shown_path + " is not an executable of this product"));
    }
  }
  // Hashed without the lock, so a large file holds up no other check. Two threads may hash the
  // same file at once; both then store under the same key.
  auto digest = Sha256Hex(fd);
  if (!digest) return std::unexpected(digest.error());
  bool trusted = digests_.contains(*digest);
  std::lock_guard lock(mutex_);
  verdicts_[identity] = trusted;
  if (trusted) return {};
  return std::unexpected(Refused(shown_path + " is not an executable of this product"));
}

errors::Status DigestTrust::CheckPeer(pid_t pid) {
  auto exe = fmt::format("/proc/{}/exe", pid);
  // The /proc link leads to the executable the process is running, even when its path has since
  // been replaced or deleted.
  int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Refused("the connecting process cannot be examined"));
  auto status = CheckOpened(fd, "the connecting program");
  ::close(fd);
  return status;
}

errors::Result<int> DigestTrust::VerifiedCopy(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    auto err = errors::FromErrno("fork/exec", path, errno);
    return std::unexpected(errors::Error::Http(500, err.Text()));
  }
  // Not close-on-exec: a script core is read again by its interpreter through this descriptor.
  int copy = ::memfd_create("clash", MFD_ALLOW_SEALING);
  if (copy < 0) {
    ::close(fd);
    return std::unexpected(errors::FromErrno("memfd_create", "", errno));
  }
  std::array<char, 1 << 16> buffer{};
  bool copied = true;
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || ::write(copy, buffer.data(), static_cast<size_t>(n)) != n) {
      copied = false;
      break;
    }
  }
  ::close(fd);
  ::fchmod(copy, 0755);
  // The seals come before the hash: from here on neither size nor content can change, and
  // F_SEAL_SEAL fixes the set of seals, so the digest below holds for the bytes handed out.
  if (!copied ||
      ::fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(copy);
    return std::unexpected(errors::Error::Http(500, "cannot copy " + path));
  }
  ::lseek(copy, 0, SEEK_SET);
  auto digest = Sha256Hex(copy);
  if (!digest || !digests_.contains(*digest)) {
    ::close(copy);
    return std::unexpected(Refused(path + " is not an executable of this product"));
  }
  // The caller owns this descriptor and has to close it.
  return copy;
}

}  // namespace varnix::service
