#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>

#include "os/socket_table_linux.h"
#include "process_lookup.h"

namespace refcore {
namespace {

// An address as the socket tables write it: 32-bit words in the machine's order, in hexadecimal;
// an IPv4 address also as IPv6 sockets hold it (::ffff:a.b.c.d).
std::vector<std::string> TableForms(const std::string& ip) {
  std::array<std::uint32_t, 4> words{};
  if (::inet_pton(AF_INET, ip.c_str(), words.data()) == 1) {
    auto v4 = fmt::format("{:08X}", words[0]);
    return {v4, "0000000000000000FFFF0000" + v4};
  }
  if (::inet_pton(AF_INET6, ip.c_str(), words.data()) != 1) return {};
  std::string v6;
  for (auto word : words) v6 += fmt::format("{:08X}", word);
  return {v6};
}

// The inode of the socket bound to one of `addresses` at `port` in `table`; 0 when none is.
std::uint64_t SocketInode(const char* table, const std::vector<std::string>& addresses,
                          std::uint16_t port) {
  std::uint64_t found = 0;
  varnix::os::ForEachSocketRow(table, [&](const varnix::os::SocketRow& row) {
    // A socket that no process holds any more (TIME_WAIT after an earlier connection from the
    // same port) shows inode 0: it is not the one asked about.
    if (row.inode != 0 && row.local_port == port &&
        std::ranges::find(addresses, row.local_address) != addresses.end()) {
      found = row.inode;
    }
    return found == 0;
  });
  return found;
}

// The process one of whose descriptors is the socket `inode`. Processes come and go meanwhile:
// one that went is passed over.
std::optional<ProcessInfo> HolderOf(std::uint64_t inode) {
  namespace fs = std::filesystem;
  auto link = fmt::format("socket:[{}]", inode);
  std::error_code error;
  for (fs::directory_iterator process("/proc", error), end; !error && process != end;
       process.increment(error)) {
    auto pid = process->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    for (fs::directory_iterator fd(process->path() / "fd", gone); !gone && fd != end;
         fd.increment(gone)) {
      std::error_code unreadable;
      if (fs::read_symlink(fd->path(), unreadable).string() != link) continue;
      auto path = fs::read_symlink(process->path() / "exe", unreadable).string();
      return ProcessInfo{.name = fs::path(path).filename().string(), .path = path};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcessInfo> FindProcess(const std::string& source_ip, std::uint16_t source_port,
                                       Network network) {
  auto addresses = TableForms(source_ip);
  if (addresses.empty() || source_port == 0) return std::nullopt;
  bool tcp = network == Network::kTcp;
  auto inode = SocketInode(tcp ? "/proc/net/tcp" : "/proc/net/udp", addresses, source_port);
  if (inode == 0)
    inode = SocketInode(tcp ? "/proc/net/tcp6" : "/proc/net/udp6", addresses, source_port);
  if (inode == 0) return std::nullopt;
  return HolderOf(inode);
}

}  // namespace refcore
