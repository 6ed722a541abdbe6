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

#include <cstring>
#include <functional>

namespace varnix::service {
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

// Runs `op` in a child with the requester's user, group and groups and no other descriptor of the
// daemon's, and waits at most `deadline` for its answer.
Received RunAsUser(const Requester& who, std::chrono::milliseconds deadline, const UserOp& op) {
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
    // The answer channel becomes descriptor 3; everything else of the daemon's is closed, so no
    // "/proc/self/fd/N" can reach the daemon's files.
    if (::dup2(pair[1], 3) < 0) ::_exit(1);
    ::close_range(4, ~0U, 0);
    Received result{0, -1};
    if (::setgroups(groups.size(), groups.data()) != 0 ||
        ::setresgid(who.gid, who.gid, who.gid) != 0 ||
        ::setresuid(who.uid, who.uid, who.uid) != 0) {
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
  if (ready <= 0) ::kill(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return result;
}

errors::Error Failure(const char* op, const std::string& path, int error) {
  if (error == EINVAL) return errors::Error(fmt::format("{} {}: not a regular file", op, path));
  if (error == ETIMEDOUT) return errors::Error(fmt::format("{} {}: timed out", op, path));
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

errors::Status UnlinkAsUser(const std::string& path, const Requester& who,
                            std::chrono::milliseconds deadline) {
  const char* name = path.c_str();
  auto unlink = [&] { return Received{::unlink(name) == 0 ? 0 : errno, -1}; };
  auto result = InChild() ? RunAsUser(who, deadline, unlink) : unlink();
  if (result.error != 0) return std::unexpected(Failure("remove", path, result.error));
  return {};
}

}  // namespace varnix::service
