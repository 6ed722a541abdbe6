// Linux: the kernel's socket tables (/proc/net/tcp, tcp6, udp, udp6), row by row.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace varnix::os {

struct SocketRow {
  // As the tables write it: 32-bit words in the machine's order, in hexadecimal.
  std::string local_address;
  std::uint16_t local_port = 0;
  std::string state;  // in hexadecimal: "0A" is a listener
  uid_t uid = 0;
  // 0 for a socket no process holds any more (TIME_WAIT, say).
  std::uint64_t inode = 0;
};

// Calls `each` with every readable row of `table` until it returns false.
void ForEachSocketRow(const char* table, const std::function<bool(const SocketRow& row)>& each);

}  // namespace varnix::os
