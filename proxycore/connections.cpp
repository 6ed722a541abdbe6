/*
 * Relays bytes between clients and remotes, and keeps a locked list of the open connections with
 * their byte counts. A connection is opened, pumped and finished in that order; Pump can stop when
 * both sides are quiet and be called again with the same Link. ConnectionThreads builds on this: a
 * worker thread pumps, parks a quiet connection in epoll, and the event loop hands it to a new
 * thread once a side is readable. A connection thus belongs to one worker or to the parked map,
 * never both, and moves between them as a unique_ptr.
 */
#include "connections.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sockets.h"

namespace refcore {
namespace {

using varnix::errors::Status;

// Shuts down without closing: the descriptors belong to the relay, whose poll or epoll wait then
// sees both sides end. The entry must still be listed, as its numbers may be reused once the relay
// closes them.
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
  // Nothing was moved, but the client has not ended either, so the direction stays open.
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
  // An orderly end of the remote, or a client that no longer takes bytes, leaves `failure`
  // untouched; Finish then logs nothing.
  if (!*more || !WriteAll(client_fd, buffer)) return false;
  count += buffer.size();
  total += buffer.size();
  return true;
}

}  // namespace

ConnectionTable::Link ConnectionTable::Open(ConnectionInfo info, int client_fd, Stream& remote,
                                            std::string_view to_client,
                                            std::string_view to_remote) {
  Link link{.entry = Add(std::move(info), client_fd, remote.fd()),
            .client_fd = client_fd,
            .remote = &remote};
  // An empty `to_remote` is skipped, and a failed write to the client skips the remote's. With
  // both directions off, Pump returns true without polling, so the caller goes on to Finish as for
  // any ended connection.
  if (!WriteAll(client_fd, to_client) ||
      (!to_remote.empty() && !(link.failure = remote.Write(to_remote)))) {
    link.uploading = link.downloading = false;
  }
  return link;
}

bool ConnectionTable::Pump(Link& link, std::chrono::milliseconds quiet) {
  Stream& remote = *link.remote;
  auto& entry = *link.entry;
  // Each direction ends on its own: the end of one side is passed on as a half-close.
  while (link.uploading || link.downloading) {
    // poll ignores a negative descriptor and reports no events for it, so a direction that has
    // ended cannot wake the loop again.
    pollfd fds[2] = {{.fd = link.uploading ? link.client_fd : -1, .events = POLLIN},
                     {.fd = link.downloading ? remote.fd() : -1, .events = POLLIN}};
    // Bytes the stream already holds do not make its descriptor readable. With some waiting, poll
    // only checks (time-out 0) and Download runs whatever it reports; otherwise they could sit
    // there until the remote sent more.
    bool buffered = link.downloading && remote.HasBuffered();
    int ready = ::poll(fds, 2, buffered ? 0 : static_cast<int>(quiet.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0 && !buffered) return false;
    if (fds[0].revents && !Upload(link.client_fd, remote, entry.upload, upload_total_)) {
      remote.CloseWrite();
      link.uploading = false;
    }
    if ((fds[1].revents || buffered) &&
        !Download(remote, link.client_fd, entry.download, download_total_, link.failure)) {
      ::shutdown(link.client_fd, SHUT_WR);
      link.downloading = false;
    }
  }
  link.uploading = link.downloading = false;
  return true;
}

Status ConnectionTable::Finish(Link& link) {
  // Does nothing when Close or CloseAll has already dropped the entry; the Link's shared pointer
  // keeps `info` alive for the log.
  Remove(link.entry->id);
  if (!link.failure) {
    const auto& about = link.entry->info;
    spdlog::warn("[TCP] {}:{} via {}: {}", about.host, about.port,
                 about.chains.empty() ? "DIRECT" : about.chains.front(),
                 link.failure.error().Text());
  }
  return link.failure;
}

Status ConnectionTable::Relay(ConnectionInfo info, int client_fd, Stream& remote,
                              std::string_view to_client, std::string_view to_remote) {
  auto link = Open(std::move(info), client_fd, remote, to_client, to_remote);
  Pump(link, std::chrono::milliseconds(-1));
  return Finish(link);
}

std::shared_ptr<ConnectionTable::Entry> ConnectionTable::Add(ConnectionInfo info, int client_fd,
                                                             int remote_fd) {
  auto entry = std::make_shared<Entry>();
  entry->info = std::move(info);
  entry->start = std::chrono::system_clock::now();
  entry->client_fd = client_fd;
  entry->remote_fd = remote_fd;
  std::lock_guard lock(mutex_);
  // Shaped like a UUID, unique within the process: pid 4660 and counter 26 give
  // 00001234-0000-4000-8000-00000000001a. The zero padding makes the map's text order the order of
  // opening.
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

namespace {

// How long both sides of a connection may be quiet before it leaves its thread for the event loop:
// long enough that a transfer in progress never does, short enough that idle connections hold no
// threads.
constexpr std::chrono::milliseconds kQuiet{100};

constexpr std::uint64_t kWakeEvent = 0;  // the event of `wake_`; parked connections count from 1

}  // namespace

// All a connection needs while no thread holds it. `link.remote` points at the stream `remote`
// owns, which stays at its address when the owner is moved.
struct ConnectionThreads::Parked {
  ConnectionTable& table;
  ConnectionTable::Link link;
  Client client;
  std::unique_ptr<Stream> remote;
};

void ConnectionThreads::AcceptEach(int listening_fd,
                                   const std::function<void(Client& client)>& work) {
  for (;;) {
    int fd = ::accept4(listening_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The waiting client stays in the queue, so accept would fail again at once.
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;  // the socket was shut down
    }
    Start(fd, work);
  }
}

ConnectionThreads::Client::~Client() {
  if (fd_ >= 0) owner_->Close(fd_);
}

ConnectionThreads::ConnectionThreads()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC)) {
  epoll_event event{.events = EPOLLIN, .data = {.u64 = kWakeEvent}};
  ::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, wake_.fd(), &event);
  waiter_ = std::thread([this] { WaitForBytes(); });
}

ConnectionThreads::~ConnectionThreads() {
  std::uint64_t one = 1;
  (void)::write(wake_.fd(), &one, sizeof one);
  waiter_.join();
  for (auto& [id, connection] : parked_) connection->table.Finish(connection->link);
}

void ConnectionThreads::Start(int client_fd, std::function<void(Client& client)> work) {
  {
    // Registered before the thread starts, so ShutdownClients and WaitIdle already count a client
    // whose thread has not run yet.
    std::lock_guard lock(mutex_);
    clients_.insert(client_fd);
  }
  Run([this, client_fd, work = std::move(work)] {
    Client client(*this, client_fd);
    work(client);
  });
}

void ConnectionThreads::Run(std::move_only_function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    ++tasks_;
  }
  std::thread([this, work = std::move(work)]() mutable {
    work();
    std::lock_guard lock(mutex_);
    // Notified under the lock: the thread is detached, and a waiter that saw Idle too early could
    // destroy `idle_` while it is still being used.
    if (--tasks_ == 0 && Idle()) idle_.notify_all();
  }).detach();
}

void ConnectionThreads::Close(int client_fd) {
  // Closed under the lock, so that ShutdownClients never meets a number already reused.
  std::lock_guard lock(mutex_);
  ::close(client_fd);
  // Takes the lock itself, so a Client must never be destroyed while `mutex_` is held.
  clients_.erase(client_fd);
  if (Idle()) idle_.notify_all();
}

void ConnectionThreads::Relay(ConnectionTable& table, ConnectionInfo info, Client client,
                              std::unique_ptr<Stream> remote, std::string_view to_client,
                              std::string_view to_remote) {
  auto link = table.Open(std::move(info), client.fd(), *remote, to_client, to_remote);
  Serve(std::unique_ptr<Parked>(
      new Parked{table, std::move(link), std::move(client), std::move(remote)}));
}

void ConnectionThreads::Serve(std::unique_ptr<Parked> connection) {
  auto& table = connection->table;
  auto& link = connection->link;
  // Three outcomes: the connection ended, it went quiet and now belongs to the event loop, or it
  // cannot be watched and keeps this thread until it ends. After a successful Park, `link` must
  // not be touched. Finish runs before the descriptors close, so the table never shuts down a
  // reused number.
  bool ended = table.Pump(link, kQuiet);
  if (!ended && Park(connection)) return;
  if (!ended) table.Pump(link, std::chrono::milliseconds(-1));
  table.Finish(link);
}

bool ConnectionThreads::Park(std::unique_ptr<Parked>& connection) {
  const auto& link = connection->link;
  // Held until the connection is in `parked_`: an event may fire as soon as a descriptor is added,
  // and the loop must wait here rather than find no entry. Bytes that came after the last poll are
  // reported too, as epoll is level-triggered.
  std::lock_guard lock(mutex_);
  // A fresh number each time, so an event already fetched for an earlier parking cannot match a
  // later one.
  auto id = next_parked_++;
  epoll_event event{.events = EPOLLIN, .data = {.u64 = id}};
  bool client = link.uploading;
  if (client && ::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, link.client_fd, &event) != 0) return false;
  if (link.downloading && ::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, link.remote->fd(), &event) != 0) {
    if (client) ::epoll_ctl(epoll_.fd(), EPOLL_CTL_DEL, link.client_fd, nullptr);
    return false;
  }
  parked_.emplace(id, std::move(connection));
  return true;
}

void ConnectionThreads::WaitForBytes() {
  epoll_event events[64];
  for (;;) {
    int ready = ::epoll_wait(epoll_.fd(), events, std::size(events), -1);
    if (ready < 0 && errno != EINTR) return;
    for (int i = 0; i < ready; ++i) {
      // `wake_` is never read, so it stays readable and the stop cannot be missed. Connections
      // still parked are left to the destructor.
      if (events[i].data.u64 == kWakeEvent) return;
      std::unique_ptr<Parked> connection;
      {
        std::lock_guard lock(mutex_);
        // Both sides of one connection may be ready at once: the second finds it gone.
        auto found = parked_.find(events[i].data.u64);
        if (found == parked_.end()) continue;
        connection = std::move(found->second);
        parked_.erase(found);
        const auto& link = connection->link;
        // Unwatched before a worker gets it: level-triggered events would otherwise keep firing
        // while the worker reads. The flags are the same as when it was parked, so exactly the
        // descriptors added are removed.
        if (link.uploading) ::epoll_ctl(epoll_.fd(), EPOLL_CTL_DEL, link.client_fd, nullptr);
        if (link.downloading) ::epoll_ctl(epoll_.fd(), EPOLL_CTL_DEL, link.remote->fd(), nullptr);
      }
      Run([this, connection = std::move(connection)]() mutable { Serve(std::move(connection)); });
    }
  }
}

void ConnectionThreads::ShutdownClients() {
  std::lock_guard lock(mutex_);
  // Only shuts down; each Client still closes its own descriptor. A parked client becomes readable
  // by this, so the event loop gives it a thread to end on.
  for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
}

bool ConnectionThreads::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // A parked connection has no task but its client is still in `clients_`, so it counts as not
  // idle.
  return idle_.wait_for(lock, timeout, [this] { return Idle(); });
}

}  // namespace refcore
