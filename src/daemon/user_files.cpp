#include "daemon/user_files.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "os/fd.h"

namespace varnix::daemon {
namespace {

// Sends an errno and, when `fd` is a descriptor, the descriptor over a Unix socket.
void SendResult(int socket, int fd, int error) {
  iovec iov{&error, sizeof error};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  (void)!::sendmsg(socket, &message, MSG_NOSIGNAL);
}

struct Received {
  int error = EIO;
  int fd = -1;
};

Received ReceiveResult(int socket) {
  Received result;
  iovec iov{&result.error, sizeof result.error};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != static_cast<ssize_t>(sizeof(int))) {
    return {EIO, -1};
  }
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header != nullptr && header->cmsg_type == SCM_RIGHTS) {
    std::memcpy(&result.fd, CMSG_DATA(header), sizeof result.fd);
  }
  return result;
}

// What a child does for the requester: an errno, and a descriptor or -1. Only system calls that
// are safe after fork.
using UserOp = std::function<Received()>;

// Opens with the flags every requester's file gets, and accepts only a regular file.
Received OpenRegular(const char* path, int flags, mode_t mode) {
  int fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return {errno, -1};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {EINVAL, -1};
  }
  // Opening did not wait for a peer; reading and writing a regular file never do.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return {0, fd};
}

// Closes every descriptor from `first` up (only system calls: used after fork).
void CloseFrom(int first) {
#if defined(__linux__)
  ::close_range(static_cast<unsigned>(first), ~0U, 0);
#else
  for (int fd = first, last = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < last; ++fd) {
    ::close(fd);
  }
#endif
}

// 0 when the regular file at `path` holds exactly the bytes readable from `reference` (from its
// start); EDOM when it differs.
Received CompareWith(const char* path, int reference) {
  auto opened = OpenRegular(path, O_RDONLY, 0);
  if (opened.error != 0) return opened;
  char mine[8192], theirs[8192];
  off_t offset = 0;
  int error = 0;
  for (;;) {
    ssize_t a = ::pread(reference, mine, sizeof mine, offset);
    ssize_t b = ::read(opened.fd, theirs, sizeof theirs);
    if (a < 0 || b < 0) {
      error = errno;
      break;
    }
    if (a != b || std::memcmp(mine, theirs, static_cast<size_t>(a)) != 0) {
      error = EDOM;
      break;
    }
    if (a == 0) break;
    offset += a;
  }
  ::close(opened.fd);
  return {error, -1};
}

// Children killed at their deadline that have not ended yet (a file system can hold a process
// beyond SIGKILL). They are reaped later, never waited for; a user with too many of them gets no
// more, so no thread of the daemon and no unbounded number of processes can be held this way.
struct Stuck {
  pid_t pid;
  uid_t uid;
};
constexpr std::size_t kMaxStuckPerUser = 4;
std::mutex stuck_mutex;
std::vector<Stuck> stuck;

// Reaps the children that have ended; true when `uid` may start another.
bool ReapStuck(uid_t uid) {
  std::lock_guard lock(stuck_mutex);
  std::erase_if(stuck, [](const Stuck& s) { return ::waitpid(s.pid, nullptr, WNOHANG) != 0; });
  return std::ranges::count(stuck, uid, &Stuck::uid) < static_cast<long>(kMaxStuckPerUser);
}

void EndChild(pid_t child, uid_t uid, bool answered) {
  if (!answered) ::kill(child, SIGKILL);
  // One that answered ends at once; one that did not may not end at all.
  for (int i = 0; i < (answered ? 1000 : 10); ++i) {
    if (::waitpid(child, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(answered ? 1 : 10));
  }
  std::lock_guard lock(stuck_mutex);
  stuck.push_back({child, uid});
}

// Runs `op` in a child with the requester's user, group and groups and no descriptor of the
// daemon's but its answer channel (3) and `shared_fd` (as 4, when given), and waits at most
// `deadline` for its answer.
Received RunAsUser(const Requester& who, std::chrono::milliseconds deadline, const UserOp& op,
                   int shared_fd = -1) {
  if (!ReapStuck(who.uid)) return {EBUSY, -1};
  auto groups = SupplementaryGroups(who);  // before fork: the child only makes system calls
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {errno, -1};
  pid_t child = ::fork();
  if (child < 0) {
    int error = errno;
    ::close(pair[0]);
    ::close(pair[1]);
    return {error, -1};
  }
  if (child == 0) {
    // No "/proc/self/fd/N" may reach the daemon's files.
    int channel = ::fcntl(pair[1], F_DUPFD, 10);
    int shared = shared_fd >= 0 ? ::fcntl(shared_fd, F_DUPFD, 10) : -1;
    if (channel < 0 || ::dup2(channel, 3) < 0 || (shared >= 0 && ::dup2(shared, 4) < 0)) {
      ::_exit(1);
    }
    CloseFrom(shared >= 0 ? 5 : 4);
    Received result{0, -1};
    if (::setgroups(static_cast<int>(groups.size()), groups.data()) != 0 ||
        ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0) {
      result.error = errno;
    } else {
      result = op();
    }
    SendResult(3, result.fd, result.error);
    ::_exit(0);
  }
  ::close(pair[1]);
  pollfd pfd{pair[0], POLLIN, 0};
  int ready;
  while ((ready = ::poll(&pfd, 1, static_cast<int>(deadline.count()))) < 0 && errno == EINTR) {
  }
  Received result = ready > 0 ? ReceiveResult(pair[0]) : Received{ETIMEDOUT, -1};
  ::close(pair[0]);
  EndChild(child, who.uid, ready > 0);
  return result;
}

errors::Error Failure(const char* op, const std::string& path, int error) {
  if (error == EINVAL) return errors::Error(fmt::format("{} {}: not a regular file", op, path));
  if (error == ETIMEDOUT) return errors::Error(fmt::format("{} {}: timed out", op, path));
  if (error == EBUSY) {
    return errors::Error(fmt::format(
        "{} {}: earlier file operations of this user are still hanging; try again later", op,
        path));
  }
  return errors::FromErrno(op, path, error);
}

// The superuser acts through a child even for itself: the deadline holds, and no path reaches the
// daemon's own descriptors.
bool InChild() {
  return ::geteuid() == 0;
}

}  // namespace

std::vector<gid_t> SupplementaryGroups(const Requester& who) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(who.uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return {who.gid};
  }
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(entry.pw_name, who.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    getgrouplist(entry.pw_name, who.gid, groups.data(), &count);
  }
  groups.resize(static_cast<size_t>(count));
  return groups;
}

errors::Result<int> OpenAsUser(const std::string& path, int flags, mode_t mode,
                               const Requester& who, std::chrono::milliseconds deadline) {
  const char* name = path.c_str();
  auto result = InChild() ? RunAsUser(who, deadline, [&] { return OpenRegular(name, flags, mode); })
                          : OpenRegular(name, flags, mode);
  if (result.error != 0) return std::unexpected(Failure("open", path, result.error));
  return result.fd;
}

errors::Status WriteFileAsUser(const std::string& path, std::string_view text, mode_t mode,
                               const Requester& who, std::chrono::milliseconds deadline) {
  const char* name = path.c_str();
  auto write = [&] {
    auto opened = OpenRegular(name, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (opened.error != 0) return opened;
    int error = os::WriteAll(opened.fd, text);
    ::close(opened.fd);
    return Received{error, -1};
  };
  auto result = InChild() ? RunAsUser(who, deadline, write) : write();
  if (result.error != 0) return std::unexpected(Failure("write", path, result.error));
  return {};
}

errors::Result<std::string> ReadFileAsUser(const std::string& path, std::size_t max_bytes,
                                           const Requester& who,
                                           std::chrono::milliseconds deadline) {
  auto opened = OpenAsUser(path, O_RDONLY, 0, who, deadline);
  if (!opened) return std::unexpected(opened.error());
  os::Fd file(*opened);
  std::string text;
  if (int error = os::ReadAll(file.fd, max_bytes, text); error == EFBIG) {
    return errors::Fail(fmt::format("read {}: larger than {} bytes", path, max_bytes));
  } else if (error != 0) {
    return std::unexpected(errors::FromErrno("read", path, error));
  }
  return text;
}

errors::Result<bool> SameContentAsUser(const std::string& path, int reference, const Requester& who,
                                       std::chrono::milliseconds deadline) {
  const char* name = path.c_str();
  auto result = InChild() ? RunAsUser(
                                who, deadline, [&] { return CompareWith(name, 4); }, reference)
                          : CompareWith(name, reference);
  if (result.error == EDOM) return false;
  if (result.error != 0) return std::unexpected(Failure("open", path, result.error));
  return true;
}

errors::Status UnlinkAsUser(const std::string& path, const Requester& who,
                            std::chrono::milliseconds deadline) {
  const char* name = path.c_str();
  auto unlink = [&] { return Received{::unlink(name) == 0 ? 0 : errno, -1}; };
  auto result = InChild() ? RunAsUser(who, deadline, unlink) : unlink();
  if (result.error != 0) return std::unexpected(Failure("remove", path, result.error));
  return {};
}

}  // namespace varnix::daemon
