// Linux: the core beside the daemon is copied into a sealed memory file and checked against the
// build's digest list; a start whose "bin_path" holds the same bytes runs that copy as the caller
// (user, group and groups), with only CAP_NET_ADMIN and CAP_NET_RAW (ambient, so they survive
// exec), no way to gain more (no_new_privs), and no descriptor of the daemon's. The core binds no
// port below 1024 (its controller and mixed port are free ports the app picks; DNS is hijacked
// inside the TUN stack), so it gets no CAP_NET_BIND_SERVICE: a caller's profile cannot take
// another service's port.
// The core dies with the daemon: it gets SIGKILL when the thread that forked it ends (the
// parent-death signal), and every core is forked by one thread that lives as long as the launcher,
// so a daemon that is killed, or crashes, leaves no core carrying traffic behind it.
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "daemon/core_launcher.h"
#include "os/fd.h"

extern char** environ;

namespace varnix::daemon {
namespace {

using os::Fd;

constexpr std::array kNetworkCapabilities = {CAP_NET_ADMIN, CAP_NET_RAW};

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
               const std::vector<gid_t>& groups, pid_t daemon, char** argv) {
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
  // Set after the change of user, which clears it; a daemon gone before this is seen at once.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return errno;
  if (::getppid() != daemon) return ESRCH;
  ::execve("/proc/self/fd/3", argv, environ);
  return errno;
}

// Runs forks on a thread of its own that ends only with this object.
class ForkThread {
 public:
  using Job = std::packaged_task<errors::Result<pid_t>()>;
  ForkThread() : thread_([this] { Loop(); }) {}
  ~ForkThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_all();
    thread_.join();
  }
  ForkThread(const ForkThread&) = delete;
  ForkThread& operator=(const ForkThread&) = delete;

  errors::Result<pid_t> Run(std::function<errors::Result<pid_t>()> fork) {
    Job job(std::move(fork));
    auto result = job.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    queued_.notify_all();
    return result.get();
  }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      queued_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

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
    return [data, who, file = image->file, forks = forks_](int output_fd) {
      return forks->Run([&] { return Spawn(data, file->fd, who, output_fd); });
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
    pid_t daemon = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      int report = channel[1];
      int error = BecomeCore(image_fd, output_fd, report, who, groups, daemon, command.argv.data());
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
  std::shared_ptr<ForkThread> forks_ = std::make_shared<ForkThread>();
};

}  // namespace

std::shared_ptr<CoreLauncher> NewCoreLauncher(CoreFiles files) {
  return std::make_shared<LinuxCoreLauncher>(std::move(files));
}

}  // namespace varnix::daemon
