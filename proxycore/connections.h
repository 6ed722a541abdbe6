// The open proxied connections: listed and closed through the controller, with byte counts, and
// the threads and the event loop that relay them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "sockets.h"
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

  // A listed connection while its bytes are copied: which directions still carry bytes, and the
  // remote's failure once it failed.
  struct Link {
    std::shared_ptr<Entry> entry;
    int client_fd;
    Stream* remote;
    bool uploading = true;
    bool downloading = true;
    varnix::errors::Status failure;
  };

  // Lists the connection, then sends each side its opening bytes (the proxy protocol's success
  // answer to the client, a forwarded request head to the remote; listed first, as a client may
  // act on the answer at once). An opening that fails ends both directions.
  Link Open(ConnectionInfo info, int client_fd, Stream& remote, std::string_view to_client,
            std::string_view to_remote);
  // Copies bytes both ways, the end of one side passed on as a half-close, until both sides have
  // ended (true) or neither has sent anything for `quiet` (false: call again once one is
  // readable); a negative `quiet` waits for ever. Closing the connection here ends both sides.
  bool Pump(Link& link, std::chrono::milliseconds quiet);
  // Drops an ended connection from the list. A failure of the remote (a node refusing us, say) is
  // logged and returned: the client only sees the end.
  varnix::errors::Status Finish(Link& link);
  // Open, Pump and Finish on this thread. The client and the stream stay owned by the caller.
  varnix::errors::Status Relay(ConnectionInfo info, int client_fd, Stream& remote,
                               std::string_view to_client, std::string_view to_remote);

  nlohmann::json Snapshot() const;
  // Bytes sent and received by every connection so far.
  std::pair<std::uint64_t, std::uint64_t> Totals() const {
    return {upload_total_.load(), download_total_.load()};
  }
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

// Runs the proxied connections: each on a thread of its own while it is set up and while its bytes
// move, and, while both its sides are quiet, in one event loop that holds no thread for it (an
// idle connection costs its buffers and sockets, not a stack). The core waits for them once before
// it exits.
class ConnectionThreads {
 public:
  // An accepted client's descriptor, closed when its owner lets it go.
  class Client {
   public:
    Client(ConnectionThreads& owner, int fd) : owner_(&owner), fd_(fd) {}
    Client(Client&& other) noexcept : owner_(other.owner_), fd_(std::exchange(other.fd_, -1)) {}
    Client& operator=(Client&&) = delete;
    ~Client();
    int fd() const { return fd_; }

   private:
    ConnectionThreads* owner_;
    int fd_;
  };

  ConnectionThreads();
  // Every client must have ended first (WaitIdle).
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Serves the accepted client `fd` on a thread of its own; `work` may take the client over (to
  // relay it), else it is closed when `work` returns.
  void Start(int client_fd, std::function<void(Client& client)> work);
  // Accepts clients on `listening_fd` and Starts `work` for each, until the socket is shut down.
  // Out of descriptors, it waits a moment for connections to end instead of spinning.
  void AcceptEach(int listening_fd, const std::function<void(Client& client)>& work);
  // Runs `work`, which has no client but ends on its own within a bounded time, on a thread.
  void Run(std::move_only_function<void()> work);
  // Lists the connection in `table` and relays it (ConnectionTable::Open and Pump): on this thread
  // while bytes move, in the event loop while both sides are quiet, and on a new thread when
  // either sends again. The client and the remote are closed when it ends.
  void Relay(ConnectionTable& table, ConnectionInfo info, Client client,
             std::unique_ptr<Stream> remote, std::string_view to_client = {},
             std::string_view to_remote = {});
  // Shuts every client down, which ends handshakes still waiting for the client.
  void ShutdownClients();
  // Waits until every client has ended and every started thread has returned, at most `timeout`;
  // false on time-out.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  struct Parked;
  void Close(int client_fd);
  // Relays a connection until it ends or goes quiet; a quiet one is parked.
  void Serve(std::unique_ptr<Parked> connection);
  // Hands the connection to the event loop; false (and the connection left as it is) when the
  // loop cannot watch it.
  bool Park(std::unique_ptr<Parked>& connection);
  // The event loop: a parked connection one of whose sides is readable goes back to a thread.
  void WaitForBytes();
  bool Idle() const { return clients_.empty() && tasks_ == 0; }  // mutex_ held

  std::mutex mutex_;
  std::condition_variable idle_;
  std::set<int> clients_;
  std::size_t tasks_ = 0;
  Socket epoll_;
  Socket wake_;  // written once to stop the event loop
  std::map<std::uint64_t, std::unique_ptr<Parked>> parked_;
  std::uint64_t next_parked_ = 1;
  std::thread waiter_;
};

}  // namespace refcore
