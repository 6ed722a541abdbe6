// The program on this machine a connection comes from, for PROCESS-NAME and PROCESS-PATH rules:
// the kernel's socket tables give the inode of the socket bound to the connection's source
// address and port, and the process holding that socket gives its program. Only processes the
// core may look into (those of its own user) are found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rules.h"

namespace refcore {

struct ProcessInfo {
  std::string name;  // the program's file name, e.g. "curl"
  std::string path;  // its whole path, e.g. "/usr/bin/curl"
};

std::optional<ProcessInfo> FindProcess(const std::string& source_ip, std::uint16_t source_port,
                                       Network network);

}  // namespace refcore
