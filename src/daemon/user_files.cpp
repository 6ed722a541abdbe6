#include "daemon/user_files.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace varnix::service {
namespace {

std::vector<gid_t> GroupsOf(const Requester& who) {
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

// Sends one descriptor, or an errno when there is none, over a Unix socket.
void SendResult(int socket, int fd, int error) {
  char data = 0;
  iovec iov{&error, sizeof error};
  (void)data;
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
  (void)!::sendmsg(socket, &message, 0);
}

errors::Result<int> ReceiveResult(int socket, const std::string& path) {
  int error = 0;
  iovec iov{&error, sizeof error};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != static_cast<ssize_t>(sizeof error)) {
    return std::unexpected(errors::FromErrno("open", path, EIO));
  }
  if (error != 0) return std::unexpected(errors::FromErrno("open", path, error));
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) {
    return std::unexpected(errors::FromErrno("open", path, EIO));
  }
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

}  // namespace

errors::Result<int> OpenAsUser(const std::string& path, int flags, mode_t mode,
                               const Requester& who) {
  if (::geteuid() != 0 || who.uid == ::geteuid()) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errors::FromErrno("open", path, errno));
    return fd;
  }
  auto groups = GroupsOf(who);  // before fork: the child only makes system calls
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(errors::FromErrno("socketpair", "", errno));
  }
  pid_t child = ::fork();
  if (child < 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return std::unexpected(errors::FromErrno("fork", "", errno));
  }
  if (child == 0) {
    int fd = -1;
    int error = 0;
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(who.gid) != 0 ||
        ::setuid(who.uid) != 0) {
      error = errno;
    } else if ((fd = ::open(path.c_str(), flags | O_CLOEXEC, mode)) < 0) {
      error = errno;
    }
    SendResult(pair[1], fd, error);
    ::_exit(0);
  }
  ::close(pair[1]);
  auto result = ReceiveResult(pair[0], path);
  ::close(pair[0]);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace varnix::service
