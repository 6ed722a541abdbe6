// Linux: the core beside the daemon is copied into a sealed memory file and checked against the
// build's digest list; a start whose "bin_path" holds the same bytes runs that copy as the caller
// (user, group and groups), with only CAP_NET_ADMIN, CAP_NET_BIND_SERVICE and CAP_NET_RAW (ambient,
// so they survive exec), no way to gain more (no_new_privs), and no descriptor of the daemon's.
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <sstream>

#include "daemon/core_launcher.h"
#include "os/fd.h"

extern char** environ;

namespace varnix::daemon {
namespace {

using os::Fd;

constexpr std::array kNetworkCapabilities = {CAP_NET_ADMIN, CAP_NET_BIND_SERVICE, CAP_NET_RAW};

errors::Error Refused(std::string text) {
  return errors::Error::Http(403, std::move(text));
}

// The pinned digests. Run as the superuser, the list must belong to the superuser and be writable
// by nobody else, or nothing is trusted; it is read from the descriptor that was checked.
errors::Result<std::set<std::string>> LoadDigests(const std::string& list_path) {
  Fd list(::open(list_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (list.fd < 0) return std::unexpected(errors::FromErrno("open", list_path, errno));
  struct stat st {};
  if (::fstat(list.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return errors::Fail(list_path + " is not a regular file");
  }
  if (::geteuid() == 0 && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    return errors::Fail(list_path + " must belong to the superuser and be writable by nobody else");
  }
  std::string text;
  std::array<char, 4096> buffer{};
  for (ssize_t n; (n = ::read(list.fd, buffer.data(), buffer.size())) > 0;)
    text.append(buffer.data(), n);
  std::set<std::string> digests;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string digest;
    if (words >> digest && digest.size() == 64) digests.insert(digest);
  }
  return digests;
}

// The core as a sealed memory file (close-on-exec in the daemon) and its digest.
struct Image {
  std::shared_ptr<Fd> file;
  std::string digest;
};

errors::Result<Image> LoadImage(const CoreFiles& files) {
  Fd core(::open(files.core.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (core.fd < 0) return std::unexpected(errors::FromErrno("open", files.core, errno));
  auto copy = std::make_shared<Fd>(::memfd_create("clash", MFD_ALLOW_SEALING | MFD_CLOEXEC));
  if (copy->fd < 0) return std::unexpected(errors::FromErrno("memfd_create", "", errno));
  std::array<char, 1 << 16> buffer{};
  for (ssize_t n; (n = ::read(core.fd, buffer.data(), buffer.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || ::write(copy->fd, buffer.data(), static_cast<size_t>(n)) != n) {
      return errors::Fail("cannot copy " + files.core);
    }
  }
  ::fchmod(copy->fd, 0755);
  if (::fcntl(copy->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0) {
    return std::unexpected(errors::FromErrno("seal", files.core, errno));
  }
  ::lseek(copy->fd, 0, SEEK_SET);
  auto digest = Sha256Hex(copy->fd);
  if (!digest) return std::unexpected(digest.error());
  auto pinned = LoadDigests(files.trust_list);
  if (!pinned) return std::unexpected(pinned.error());
  if (!pinned->contains(*digest)) {
    return errors::Fail(files.core + " is not the core this service was built with");
  }
  return Image{copy, *digest};
}

// Whether the file the caller names holds the same bytes, read with the caller's rights.
errors::Status SameCore(const std::string& path, const Image& image, const Requester& who) {
  auto same = SameContentAsUser(path, image.file->fd, who);
  if (!same) return std::unexpected(errors::Error::Http(500, same.error().Text()));
  if (*same) return {};
  return std::unexpected(Refused(path + " is not the core of this service"));
}

// The child's part, between fork and exec: only system calls. Returns the errno of the step that
// failed, after which the child reports it on descriptor 4; exec does not return.
int BecomeCore(int image_fd, int output_fd, int& channel, const Requester& who,
               const std::vector<gid_t>& groups, char** argv) {
  // Everything the core gets moves above 10 first, so placing it cannot clobber another.
  int image = ::fcntl(image_fd, F_DUPFD, 10);
  int output = ::fcntl(output_fd, F_DUPFD, 10);
  int report = ::fcntl(channel, F_DUPFD_CLOEXEC, 10);
  int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int null = opened < 0 ? -1 : ::fcntl(opened, F_DUPFD_CLOEXEC, 10);
  if (image < 0 || output < 0 || report < 0 || null < 0 || ::dup3(report, 4, O_CLOEXEC) < 0) {
    return errno;
  }
  channel = 4;
  if (::dup2(null, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0 ||
      ::dup2(image, 3) < 0) {
    return errno;
  }
  ::close_range(5, ~0U, 0);  // descriptor 4 reports a failure and is closed by exec
  if (::geteuid() == 0) {
    for (int cap = 0; cap <= 63; ++cap) {
      bool kept = std::find(kNetworkCapabilities.begin(), kNetworkCapabilities.end(), cap) !=
                  kNetworkCapabilities.end();
      if (!kept && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;
    }
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 ||
        ::setgroups(groups.size(), groups.data()) != 0 ||
        ::setresgid(who.gid, who.gid, who.gid) != 0 ||
        ::setresuid(who.uid, who.uid, who.uid) != 0) {
      return errno;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    for (int cap : kNetworkCapabilities) {
      data[0].effective |= 1u << cap;
      data[0].permitted |= 1u << cap;
      data[0].inheritable |= 1u << cap;
    }
    if (::syscall(SYS_capset, &header, data) != 0) return errno;
    for (int cap : kNetworkCapabilities) {
      if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) return errno;
    }
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  ::execve("/proc/self/fd/3", argv, environ);
  return errno;
}

class LinuxCoreLauncher final : public CoreLauncher {
 public:
  explicit LinuxCoreLauncher(CoreFiles files) : files_(std::move(files)) {}

  errors::Result<CoreStart> Prepare(const daemonapi::ClashData& data,
                                    const Requester& who) override {
    auto image = LoadImage(files_);
    if (!image) return std::unexpected(errors::Error::Http(500, image.error().Text()));
    if (data.BinaryPath != files_.core) {
      if (auto same = SameCore(data.BinaryPath, *image, who); !same) {
        return std::unexpected(same.error());
      }
    }
    return [data, who, file = image->file](int output_fd) {
      return Spawn(data, file->fd, who, output_fd);
    };
  }

 private:
  static errors::Result<pid_t> Spawn(const daemonapi::ClashData& data, int image_fd,
                                     const Requester& who, int output_fd) {
    CoreCommandLine command(data);
    auto groups = SupplementaryGroups(who);
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0)
      return std::unexpected(errors::FromErrno("pipe", "", errno));
    pid_t pid = ::fork();
    if (pid == 0) {
      int report = channel[1];
      int error = BecomeCore(image_fd, output_fd, report, who, groups, command.argv.data());
      (void)!::write(report, &error, sizeof error);
      ::_exit(127);
    }
    int fork_error = errno;
    ::close(channel[1]);
    int error = 0;
    ssize_t n = pid < 0 ? 0 : ::read(channel[0], &error, sizeof error);
    ::close(channel[0]);
    if (pid < 0) return std::unexpected(errors::FromErrno("fork", "", fork_error));
    if (n == sizeof error) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(errors::FromErrno("fork/exec", data.BinaryPath, error));
    }
    return pid;
  }

  CoreFiles files_;
};

}  // namespace

std::shared_ptr<CoreLauncher> NewCoreLauncher(CoreFiles files) {
  return std::make_shared<LinuxCoreLauncher>(std::move(files));
}

}  // namespace varnix::daemon
