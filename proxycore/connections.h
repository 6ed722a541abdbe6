// The open proxied connections: listed and closed through the controller, with byte counts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "stream.h"

namespace refcore {

struct ConnectionInfo {
  std::string type;  // "HTTP", "HTTP Connect" or "Socks5"
  std::string source_ip;
  std::uint16_t source_port = 0;
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> chains;  // the node first, then the groups that chose it
  std::string rule;
  std::string rule_payload;
};

class ConnectionTable {
 public:
  struct Entry {
    std::string id;
    ConnectionInfo info;
    std::chrono::system_clock::time_point start;
    int client_fd;
    int remote_fd;
    std::atomic<std::uint64_t> upload{0};
    std::atomic<std::uint64_t> download{0};
  };

  // Lists the connection, sends each side its opening bytes (the proxy protocol's success answer
  // to the client, a forwarded request head to the remote; listed first, as a client may act on
  // the answer at once), then copies bytes both ways until both sides have finished or the
  // connection is closed here. The client and the stream stay owned by the caller. A failure of
  // the remote (a node refusing us, say) is logged and answered: the client only sees the end.
  varnix::errors::Status Relay(ConnectionInfo info, int client_fd, Stream& remote,
                               std::string_view to_client, std::string_view to_remote);

  nlohmann::json Snapshot() const;
  // Ends every open connection and drops it from the list at once; the relays then return.
  void CloseAll();
  // Ends one connection and drops it from the list; false when no open connection has that id.
  bool Close(const std::string& id);

 private:
  std::shared_ptr<Entry> Add(ConnectionInfo info, int client_fd, int remote_fd);
  void Remove(const std::string& id);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> open_;
  std::uint64_t next_id_ = 1;
  std::atomic<std::uint64_t> upload_total_{0};
  std::atomic<std::uint64_t> download_total_{0};
};

}  // namespace refcore
