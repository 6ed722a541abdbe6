// The controller of the traffic redirector, the sidecar "SocksRedirector" that hands other
// programs' connections to the core's SOCKS port through a packet-filter driver. It belongs to a
// run mode only another platform offers: the registry holds it, and nothing asks for it here.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/registry.h"
#include "errors/errors.h"

namespace varnix::netfilter {

inline constexpr const char* kRebootRequired = "error.netfilter.reboot_required";
inline constexpr const char* kInitEventHandler = "error.netfilter.init_event_handler";
inline constexpr const char* kFailedConnectDriver = "error.netfilter.failed_connect_driver";

struct TestResult {
  std::string output;
  errors::Status status;
};

class Netfilter {
 public:
  explicit Netfilter(std::string sidecar);
  ~Netfilter();
  Netfilter(const Netfilter&) = delete;
  Netfilter& operator=(const Netfilter&) = delete;

  // A dry run on `port`: the sidecar's output, and the error its exit code stands for.
  TestResult Test(std::int64_t port);
  // Dry run, then starts the sidecar redirecting to `target` without waiting for it.
  errors::Status Start(const std::string& target);
  // Kills the sidecar last started, if any.
  errors::Status Stop();

 private:
  struct Process;  // one started sidecar, shared with the task that waits for it
  std::string sidecar_;
  std::shared_ptr<Process> cmd_;
  // The write end of every started sidecar's standard input: kept open and silent for the life of
  // the program, never written.
  std::vector<int> stdin_writers_;
};

// Provider: the bundle's sidecar.
errors::Result<std::shared_ptr<Netfilter>> BuildNetfilter(Registry& registry);

}  // namespace varnix::netfilter
