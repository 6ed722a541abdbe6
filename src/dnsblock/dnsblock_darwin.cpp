/*
 * Blocks and restores DNS servers on macOS by running networksetup, and follows network changes on
 * a routing socket. Services are listed, narrowed to those whose device has a default route, and
 * read or written one by one. Start saves the current servers to a file and to orig_ before
 * changing them; restore puts them back and clears both. A watching thread parses routing messages
 * and, on an address change while blocking is on, restores, reads and blocks again. lock_
 * serialises these sequences, and a set orig_ means there are settings to put back.
 */
#include "dnsblock/dnsblock_darwin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/ranges.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <regex>
#include <thread>

#include "crash/safe.h"
#include "run/run.h"

extern char** environ;

namespace varnix::dnsblock {
namespace {

// inet_pton needs a terminated string, hence the copy; 16 bytes hold an address of either family.
// This also drops the sentence networksetup prints when a service has no servers set.
bool IsAddress(std::string_view line) {
  std::string text(line);
  std::array<unsigned char, 16> bytes{};
  return ::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1;
}

run::Output Networksetup(std::vector<std::string> args) {
  return run::ExecOutput(
      {.path = "networksetup", .args = std::move(args), .timeout = run::kToolDeadline});
}

// Starts `program` `argument` reading `input` and writing `output`; errors go nowhere.
errors::Result<pid_t> StartFilter(const char* program, const std::string& argument, int input,
                                  int output) {
  // The pipe ends are close-on-exec, while the copies dup2 makes are not, so the program inherits
  // only its three standard streams from them.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string name = program, arg = argument;
  std::array<char*, 3> argv{name.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno.
  if (rc != 0) return std::unexpected(errors::FromErrno("fork/exec", program, rc));
  return pid;
}

std::string ReadToEnd(int fd) {
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop, and the text read so far is returned.
    if (n <= 0) return text;
    text.append(buffer.data(), static_cast<size_t>(n));
  }
}

// Runs "netstat -nr | grep <device>" without a shell; grep's output, or why it failed.
errors::Result<std::string> RoutesThrough(const std::string& device) {
  std::array<int, 2> routes{}, found{};
  if (::pipe2(routes.data(), O_CLOEXEC) != 0) {
    return std::unexpected(errors::FromErrno("pipe", "", errno));
  }
  if (::pipe2(found.data(), O_CLOEXEC) != 0) {
    // close may overwrite errno, so it is saved first.
    int failure = errno;
    for (int fd : routes) ::close(fd);
    return std::unexpected(errors::FromErrno("pipe", "", failure));
  }
  int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto netstat = run::Start({.path = "netstat", .args = {"-nr"}}, routes[1], quiet);
  auto grep = StartFilter("grep", device, routes[0], found[1]);
  // This process must drop its own pipe ends before reading: while a write end stays open here,
  // grep sees no end of its input and ReadToEnd no end of grep's output.
  for (int fd : {routes[0], routes[1], found[1], quiet}) ::close(fd);
  // Reading comes before waiting, because grep would block on a full pipe and never exit.
  auto text = ReadToEnd(found[0]);
  ::close(found[0]);
  if (netstat) (void)run::Wait(*netstat);  // only grep's outcome counts
  auto grep_done = grep ? run::Wait(*grep) : std::unexpected(grep.error());
  if (!grep_done) return std::unexpected(grep_done.error());
  return text;
}

}  // namespace

// Each entry takes two lines: "(1) Wi-Fi" and "(Hardware Port: Wi-Fi, Device: en0)" yield "Wi-Fi",
// "Wi-Fi" and "en0". A disabled service is listed with an asterisk in place of the number and does
// not match, nor does one with an empty device.
std::vector<NetworkType> ParseFromText(std::string_view text) {
  static const std::regex service(R"(\(\d+\)\s(.+?)\n\(Hardware\sPort:\s(.+?), Device:\s(.+?)\))");
  std::vector<NetworkType> found;
  for (std::cregex_iterator it(text.data(), text.data() + text.size(), service), end; it != end;
       ++it) {
    found.push_back({(*it)[1].str(), (*it)[2].str(), (*it)[3].str()});
  }
  return found;
}

// Succeeds when a routing table line that grep kept for the device contains "default".
errors::Status testNetwork(const NetworkType& network) {
  auto routes = RoutesThrough(network.Device);
  if (!routes) return std::unexpected(routes.error());
  if (routes->find("default") == std::string::npos) return errors::Fail("testNetwork failed");
  return {};
}

errors::Result<std::vector<NetworkType>> NetworkTypes() {
  auto listing = Networksetup({"-listnetworkserviceorder"});
  if (!listing.status) return std::unexpected(errors::Trace(listing.status.error()));
  std::vector<NetworkType> routed;
  std::vector<std::string> names;
  for (auto& network : ParseFromText(listing.text)) {
    // A service is dropped both when it has no default route and when the check itself fails, so
    // the result can be empty without being an error.
    if (!testNetwork(network)) continue;
    // The name is copied before the next line moves the network away.
    names.push_back(network.Name);
    routed.push_back(std::move(network));
  }
  spdlog::info("network interfaces {}", Listed(names));
  return routed;
}

std::vector<std::string> SplitFilter(std::string_view text, bool (*keep)(std::string_view line)) {
  std::vector<std::string> kept;
  // For "a\nb" the lines start at 0 and 2, and the next start, 4, is past the size of 3 and ends
  // the loop. With <=, a text ending in a newline also offers an empty last line to keep.
  for (size_t start = 0; start <= text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    auto line = text.substr(start, end - start);
    if (keep(line)) kept.emplace_back(line);
    start = end + 1;
  }
  return kept;
}

std::vector<std::string> getDnsInNetwork(const std::string& name) {
  auto shown = Networksetup({"-getdnsservers", name});
  if (!shown.status || shown.text.empty()) return {};
  return SplitFilter(shown.text, IsAddress);
}

errors::Result<DnsServers> showDNS() {
  auto networks = NetworkTypes();
  if (!networks) return std::unexpected(networks.error());
  DnsServers servers;
  for (const auto& network : *networks) servers[network.Name] = getDnsInNetwork(network.Name);
  return servers;
}

void setDnsNameServer(const std::vector<std::string>& servers, const std::string& name) {
  std::vector<std::string> args{"-setdnsservers", name};
  if (servers.empty()) {
    // networksetup takes the word "empty" as the order to clear the servers set by hand, which
    // returns the service to those its network supplies.
    args.emplace_back("empty");
  } else {
    args.insert(args.end(), servers.begin(), servers.end());
  }
  (void)Networksetup(std::move(args));
}

errors::Status setDNS(const std::vector<std::string>& servers) {
  auto networks = NetworkTypes();
  if (!networks) return std::unexpected(networks.error());
  // The result of each service is ignored, so one that cannot be changed does not stop the others.
  for (const auto& network : *networks) setDnsNameServer(servers, network.Name);
  return {};
}

namespace route {
namespace {

size_t RoundUp(size_t length) {
  // Addresses are padded to multiples of 4 bytes: a length of 5 takes 8 and 8 stays 8, while a
  // length of 0 still takes 4.
  return length == 0 ? 4 : (length + 3) & ~size_t{3};
}

// The name in the interface slot of the addresses after a header, when it is a link address.
errors::Result<std::optional<std::string>> LinkName(std::span<const std::uint8_t> addresses,
                                                    std::int32_t present) {
  // Each set bit of present stands for one address, stored in ascending bit order; a clear bit
  // takes no bytes. With bits 0 and 2 set, the second address belongs to slot 2.
  for (int slot = 0; slot < 8; ++slot) {
    if ((present & (1 << slot)) == 0) continue;
    if (addresses.empty()) return errors::Fail("message too short");
    size_t length = addresses[0];
    // Checks the padded length, so the subspan at the end of the loop cannot run past the data.
    if (addresses.size() < RoundUp(length)) return errors::Fail("message too short");
    if (slot == kInterfaceSlot && length >= 2 && addresses[1] == kLinkFamily) {
      // struct sockaddr_dl: len, family, index (2), type, name length, address length,
      // selector length, then the name.
      if (length < 8 || 8 + size_t{addresses[5]} > length) {
        return errors::Fail("invalid link address");
      }
      return std::string(reinterpret_cast<const char*>(addresses.data()) + 8, addresses[5]);
    }
    addresses = addresses.subspan(RoundUp(length));
  }
  return std::nullopt;
}

}  // namespace

// One read can hold several messages back to back. Types other than the two address changes are
// returned without a link name, and fewer than 4 trailing bytes are ignored.
errors::Result<std::vector<Message>> ParseRIB(std::span<const std::uint8_t> bytes) {
  std::vector<Message> messages;
  while (bytes.size() >= 4) {
    std::uint16_t length = 0;
    // memcpy is used because the byte buffer need not be aligned for a 16-bit value.
    std::memcpy(&length, bytes.data(), sizeof length);
    // The first 4 bytes hold the length, version and type. A length of 0 would also keep the loop
    // from advancing.
    if (length < 4 || length > bytes.size()) return errors::Fail("invalid message length");
    auto message = bytes.first(length);
    bytes = bytes.subspan(length);
    if (message[2] != kVersion) continue;
    Message parsed{.type = message[3]};
    if (parsed.type == kNewAddress || parsed.type == kDelAddress) {
      if (length < kAddressHeaderSize) return errors::Fail("message too short");
      std::int32_t present = 0;
      std::memcpy(&present, message.data() + 4, sizeof present);
      auto name = LinkName(message.subspan(kAddressHeaderSize), present);
      if (!name) return std::unexpected(name.error());
      parsed.link_name = std::move(*name);
    }
    messages.push_back(std::move(parsed));
  }
  return messages;
}

}  // namespace route

errors::Result<int> OpenRoutingSocket() {
#if defined(__APPLE__)
  int fd = ::socket(PF_ROUTE, SOCK_RAW, 0);
  if (fd < 0) return std::unexpected(errors::FromErrno("socket", "route", errno));
  return fd;
#else
  return errors::Fail("the routing socket of macOS is not available here");
#endif
}

darwinDnsBlocker::darwinDnsBlocker(const Paths& paths) : saved_(paths.saved) {
  PutBackSaved();
}

// Settings still on file mean that an earlier run ended while blocking. They become orig_ and go
// through the same restore that Stop uses.
void darwinDnsBlocker::PutBackSaved() {
  auto loaded = saved_.Load();
  if (!loaded) return spdlog::error("read saved DNS servers: {}", loaded.error());
  if (!*loaded) return;
  DnsServers servers;
  try {
    servers = loaded->value().at("services").get<DnsServers>();
  } catch (const nlohmann::json::exception& e) {
    // Reached when "services" is missing or has another shape; orig_ is then left unset and the
    // file stays.
    return spdlog::error("read saved DNS servers: {}: {}", saved_.file().string(), e.what());
  }
  std::lock_guard lock(lock_);
  orig_ = std::move(servers);
  if (auto restored = restore(); !restored) {
    spdlog::error("put back saved DNS servers: {}", restored.error());
  }
}

errors::Status darwinDnsBlocker::Keep(const DnsServers& servers) {
  auto kept = saved_.Save({{"services", servers}});
  if (!kept)
    return std::unexpected(errors::Error::Wrap("keep the saved DNS servers", kept.error()));
  return {};
}

errors::Status darwinDnsBlocker::Start(std::string_view) {
  std::lock_guard lock(lock_);
  auto servers = showDNS();
  if (!servers) return std::unexpected(servers.error());
  // The file is written before the first server is changed: if it cannot be written nothing is
  // blocked, and if the process ends halfway the old settings are on disk.
  if (auto kept = Keep(*servers); !kept) return kept;
  orig_ = std::move(*servers);
  return setDNS({kBlockServer});
}

// Expects lock_ to be held, as its three callers do. Without saved settings it does nothing, so a
// repeated Stop succeeds.
errors::Status darwinDnsBlocker::restore() {
  if (!orig_) return {};
  auto networks = NetworkTypes();
  if (!networks) return std::unexpected(networks.error());
  // Clears the services routed now, since setDNS lists them afresh and may have blocked one that
  // is not in orig_. The saved ones follow, including those no longer routed.
  for (const auto& network : *networks) setDnsNameServer({}, network.Name);
  for (const auto& [name, servers] : *orig_) {
    spdlog::info("set dns {} -> {}", name, Listed(servers));
    // A saved list with the block server in it would leave the service pointed there, so the
    // service is cleared instead.
    bool was_blocked = std::find(servers.begin(), servers.end(), kBlockServer) != servers.end();
    setDnsNameServer(was_blocked ? std::vector<std::string>{} : servers, name);
  }
  // Done last: when listing the networks fails above, both orig_ and the file remain for another
  // attempt.
  orig_.reset();
  saved_.Remove();
  return {};
}

errors::Status darwinDnsBlocker::Stop() {
  std::lock_guard lock(lock_);
  return restore();
}

// Servers are put back first so that showDNS reads the services' own settings rather than the
// block server. restore has also removed the file, so Keep writes it again before blocking
// resumes.
errors::Status darwinDnsBlocker::OnInterfaceUpdate() {
  std::lock_guard lock(lock_);
  if (!orig_) return {};
  (void)restore();
  auto servers = showDNS();
  if (!servers) return std::unexpected(servers.error());
  if (auto kept = Keep(*servers); !kept) return kept;
  orig_ = std::move(*servers);
  return setDNS({kBlockServer});
}

void darwinDnsBlocker::processMassage(const route::Message& message) {
  if (message.type != route::kNewAddress && message.type != route::kDelAddress) return;
  if (!message.link_name) return;
  const auto& name = *message.link_name;
  // Address changes on a tunnel interface do not trigger another round of restoring and blocking.
  if (IsTunnelInterface(name, "")) return;
  spdlog::info("netmon interface update {}", name);
  (void)OnInterfaceUpdate();
  spdlog::info("interface update done");
}

void darwinDnsBlocker::StartWatching(RouteSocketOpener open) {
  // The thread holds only a weak pointer, so it does not keep the blocker alive. weak_from_this
  // gives an empty pointer until a shared_ptr owns the object, so this cannot be called from the
  // constructor.
  crash::StartGuarded(
      [blocker = weak_from_this(), open = std::move(open)] { WatchRoute(blocker, open); });
}

void darwinDnsBlocker::WatchRoute(std::weak_ptr<darwinDnsBlocker> blocker,
                                  const RouteSocketOpener& open) {
  auto fd = open();
  if (!fd) {
    spdlog::error("error when watch route: {}", fd.error());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return;
  }
  std::array<std::uint8_t, 2048> buffer{};
  for (;;) {
    // Blocks until the system sends something, so the end of the blocker is noticed only after the
    // next batch that parses.
    ssize_t n = ::read(*fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      spdlog::info("read error {}", n < 0 ? std::strerror(errno) : "EOF");
      break;
    }
    auto bytes = std::span(buffer).first(static_cast<size_t>(n));
    auto messages = route::ParseRIB(bytes);
    if (!messages) {
      spdlog::debug("read {} bytes ({:02x}), failed to parse RIB: {}", n, fmt::join(bytes, " "),
                    messages.error());
      // A batch that cannot be parsed is dropped whole; the next read starts with a new one.
      continue;
    }
    // The strong pointer lasts for this batch only: the blocker cannot be destroyed while its
    // messages are handled, and is released before the next blocking read.
    auto alive = blocker.lock();
    if (!alive) break;
    for (const auto& message : *messages) alive->processMassage(message);
  }
  ::shutdown(*fd, SHUT_RDWR);
  ::close(*fd);
}

}  // namespace varnix::dnsblock
