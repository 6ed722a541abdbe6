/*
 * Copies bytes both ways between a client and a remote socket on the calling thread, and keeps a
 * table of the open pairs that other threads can list or close. A relay enters itself in the
 * table, pumps until both directions have ended and then takes itself out. Closing from outside
 * just shuts the sockets down, which wakes the relay's poll and lets it end by itself. The mutex
 * guards the table, while the byte counters are atomic so that pumping needs no lock.
 */
#include "connections.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "outbound.h"

namespace refcore {
namespace {

// The descriptors stay open here, since the relay may still be polling them. Whoever owns them
// must keep them open until Relay returns, or a later close could hit a reused number.
void Shutdown(const ConnectionTable::Entry& entry) {
  ::shutdown(entry.client_fd, SHUT_RDWR);
  ::shutdown(entry.remote_fd, SHUT_RDWR);
}

// Moves what is readable from `from` to `to`; false once `from` has ended or either side failed.
bool Pump(int from, int to, std::atomic<std::uint64_t>& count, std::atomic<std::uint64_t>& total) {
  char buffer[16 * 1024];
  ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  // send may take less than it was given: of 16384 bytes with 10000 sent, the next round sends
  // 6384 from offset 10000.
  for (ssize_t sent = 0; sent < n;) {
    ssize_t m = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
    if (m < 0 && errno == EINTR) continue;
    if (m <= 0) return false;
    sent += m;
  }
  // Counted after the whole chunk has gone out, so a chunk that fails halfway is left out.
  count += static_cast<std::uint64_t>(n);
  total += static_cast<std::uint64_t>(n);
  return true;
}

}  // namespace

void ConnectionTable::Relay(ConnectionInfo info, int client_fd, int remote_fd,
                            std::string_view to_client, std::string_view to_remote) {
  auto entry = Add(std::move(info), client_fd, remote_fd);
  if (!WriteAll(client_fd, to_client) || !WriteAll(remote_fd, to_remote)) {
    Remove(entry->id);
    return;
  }
  // Each direction ends on its own: the end of one side is passed on as a half-close.
  pollfd fds[2] = {{.fd = client_fd, .events = POLLIN}, {.fd = remote_fd, .events = POLLIN}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, as poll also reports hang-ups and errors that were not asked for; recv
    // then returns the end or the error.
    if (fds[0].revents) {
      if (!Pump(client_fd, remote_fd, entry->upload, upload_total_)) {
        ::shutdown(remote_fd, SHUT_WR);
        // poll skips negative descriptors, so this direction rests while the other goes on.
        fds[0].fd = -1;
      }
    }
    if (fds[1].revents) {
      if (!Pump(remote_fd, client_fd, entry->download, download_total_)) {
        ::shutdown(client_fd, SHUT_WR);
        fds[1].fd = -1;
      }
    }
  }
  // Does nothing if Close or CloseAll has already erased the entry; the shared pointer kept it
  // alive until here.
  Remove(entry->id);
}

std::shared_ptr<ConnectionTable::Entry> ConnectionTable::Add(ConnectionInfo info, int client_fd,
                                                             int remote_fd) {
  auto entry = std::make_shared<Entry>();
  entry->info = std::move(info);
  entry->start = std::chrono::system_clock::now();
  entry->client_fd = client_fd;
  entry->remote_fd = remote_fd;
  std::lock_guard lock(mutex_);
  // Process 4660 with counter 10 gives 00001234-0000-4000-8000-00000000000a. The counter is
  // advanced under the lock, so two relays cannot get the same id.
  entry->id = fmt::format("{:08x}-0000-4000-8000-{:012x}", ::getpid(), next_id_++);
  open_[entry->id] = entry;
  return entry;
}

void ConnectionTable::Remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  open_.erase(id);
}

nlohmann::json ConnectionTable::Snapshot() const {
  auto list = nlohmann::json::array();
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : open_) {
    const auto& info = entry->info;
    list.push_back({{"id", id},
                    {"metadata",
                     {{"network", "tcp"},
                      {"type", info.type},
                      {"sourceIP", info.source_ip},
                      {"sourcePort", std::to_string(info.source_port)},
                      {"destinationIP", ""},
                      {"destinationPort", std::to_string(info.port)},
                      {"host", info.host}}},
                    {"upload", entry->upload.load()},
                    {"download", entry->download.load()},
                    {"start", fmt::format("{:%FT%TZ}", entry->start)},
                    {"chains", info.chains},
                    {"rule", info.rule},
                    {"rulePayload", info.rule_payload}});
  }
  // The totals also hold the bytes of connections that have left the table, so they can exceed the
  // sum of the list.
  return {{"downloadTotal", download_total_.load()},
          {"uploadTotal", upload_total_.load()},
          {"connections", list}};
}

void ConnectionTable::CloseAll() {
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : open_) Shutdown(*entry);
  open_.clear();  // closed as of now, though the relays may take a moment to return
}

bool ConnectionTable::Close(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(id);
  if (it == open_.end()) return false;
  Shutdown(*it->second);
  open_.erase(it);
  return true;
}

}  // namespace refcore
