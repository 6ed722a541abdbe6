#include "connections.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sockets.h"

namespace refcore {
namespace {

using varnix::errors::Status;

void Shutdown(const ConnectionTable::Entry& entry) {
  ::shutdown(entry.client_fd, SHUT_RDWR);
  ::shutdown(entry.remote_fd, SHUT_RDWR);
}

constexpr std::size_t kRelayChunk = 16 * 1024;

// Moves what the client has sent on to the remote; false once the client has ended or either side
// failed.
bool Upload(int client_fd, Stream& remote, std::atomic<std::uint64_t>& count,
            std::atomic<std::uint64_t>& total) {
  char buffer[kRelayChunk];
  ssize_t n = ::recv(client_fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  if (!remote.Write(std::string_view(buffer, static_cast<std::size_t>(n)))) return false;
  count += static_cast<std::uint64_t>(n);
  total += static_cast<std::uint64_t>(n);
  return true;
}

// Moves what the remote has sent back to the client; false once the remote has ended or either
// side failed. A remote's failure (a node refusing us, say) goes to `failure`.
bool Download(Stream& remote, int client_fd, std::atomic<std::uint64_t>& count,
              std::atomic<std::uint64_t>& total, Status& failure) {
  std::string buffer;
  auto more = remote.ReadSome(buffer, kRelayChunk);
  if (!more) {
    failure = std::unexpected(more.error());
    return false;
  }
  if (!*more || !WriteAll(client_fd, buffer)) return false;
  count += buffer.size();
  total += buffer.size();
  return true;
}

}  // namespace

Status ConnectionTable::Relay(ConnectionInfo info, int client_fd, Stream& remote,
                              std::string_view to_client, std::string_view to_remote) {
  auto entry = Add(std::move(info), client_fd, remote.fd());
  Status failure;
  if (!WriteAll(client_fd, to_client) ||
      (!to_remote.empty() && !(failure = remote.Write(to_remote)))) {
    Remove(entry->id);
    return failure;
  }
  // Each direction ends on its own: the end of one side is passed on as a half-close.
  pollfd fds[2] = {{.fd = client_fd, .events = POLLIN}, {.fd = remote.fd(), .events = POLLIN}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    bool buffered = fds[1].fd >= 0 && remote.HasBuffered();
    if (::poll(fds, 2, buffered ? 0 : -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      if (!Upload(client_fd, remote, entry->upload, upload_total_)) {
        remote.CloseWrite();
        fds[0].fd = -1;
      }
    }
    if (fds[1].revents || buffered) {
      if (!Download(remote, client_fd, entry->download, download_total_, failure)) {
        ::shutdown(client_fd, SHUT_WR);
        fds[1].fd = -1;
      }
    }
  }
  Remove(entry->id);
  if (!failure) {
    const auto& about = entry->info;
    spdlog::warn("[TCP] {}:{} via {}: {}", about.host, about.port,
                 about.chains.empty() ? "DIRECT" : about.chains.front(), failure.error().Text());
  }
  return failure;
}

std::shared_ptr<ConnectionTable::Entry> ConnectionTable::Add(ConnectionInfo info, int client_fd,
                                                             int remote_fd) {
  auto entry = std::make_shared<Entry>();
  entry->info = std::move(info);
  entry->start = std::chrono::system_clock::now();
  entry->client_fd = client_fd;
  entry->remote_fd = remote_fd;
  std::lock_guard lock(mutex_);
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
