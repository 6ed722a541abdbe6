// The daemon's socket server run in the test process on a socket of the test's own, trusting the
// executables it is given and the test itself, with DNS blocking recorded instead of done.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/server.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace varnix::testing {

inline std::string DigestOf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  auto digest = daemon::Sha256Hex(fd);
  ::close(fd);
  return digest ? *digest : "";
}

// Records what the server asks of DNS blocking.
class RecordingBlocker final : public dnsblock::DnsBlock {
 public:
  errors::Status Start(std::string_view tunnel) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("start " + std::string(tunnel));
    if (fail) return errors::Fail("cannot list the network services");
    return {};
  }
  errors::Status Stop() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("stop");
    return {};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool fail = false;

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class LiveDaemon {
 public:
  // Serves on "<dir>/service.sock" with `core` as the daemon's core (pinned by the list
  // "<dir>/trusted") and the platform's caller policy (the superuser may; others as `pkcheck`
  // on PATH says).
  explicit LiveDaemon(const std::filesystem::path& dir, const std::string& core = "",
                      api::ServerLimits limits = daemon::kDaemonLimits,
                      std::filesystem::path subordinate_ids = daemon::kSubordinateIdsFile)
      : socket_((dir / "service.sock").string()) {
    WriteFile(dir / "trusted", core.empty() ? "" : DigestOf(core) + "  clash\n");
    ::chmod((dir / "trusted").c_str(), 0644);
    server_ = std::make_shared<daemon::Server>(
        blocker_, daemon::NewCallerPolicy(),
        daemon::NewCoreLauncher({.core = core, .trust_list = (dir / "trusted").string()}), limits,
        std::move(subordinate_ids));
    serving_ = std::thread([this] { (void)server_->Run(socket_); });
    Eventually([&] { return std::filesystem::exists(socket_); });
  }
  ~LiveDaemon() {
    server_->Stop();
    serving_.join();
  }
  LiveDaemon(const LiveDaemon&) = delete;
  LiveDaemon& operator=(const LiveDaemon&) = delete;

  const std::string& socket() const { return socket_; }
  daemon::Server& server() { return *server_; }
  // Shared: the core supervisor keeps using it after the server stopped.
  std::shared_ptr<RecordingBlocker> blocker() const { return blocker_; }

 private:
  std::string socket_;
  std::shared_ptr<RecordingBlocker> blocker_ = std::make_shared<RecordingBlocker>();
  std::shared_ptr<daemon::Server> server_;
  std::thread serving_;
};

}  // namespace varnix::testing
