/*
 * Points the system's DNS lookups at the block server and puts the earlier settings back when
 * blocking ends. The blocker works through a Strategy, which reads, blocks and restores either the
 * resolver file or the links of systemd-resolved. Start and later interface changes go through
 * Apply, which writes the old settings to disk before it changes a target. Stop goes through
 * Restore, as does the constructor when it finds usable saved settings. The netlink watcher runs
 * on its own task, so the strategy, saved settings and tunnel name are guarded by mutex_.
 */
#include "dnsblock/dnsblock_linux.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <sstream>
#include <vector>

#include "crash/safe.h"
#include "run/run.h"

namespace varnix::dnsblock {
namespace {

// The resolver file while blocking is on.
constexpr std::string_view kBlockingResolvConf =
    "# DNS blocking is on: the previous file comes back when it is switched off.\n"
    "nameserver 1.0.0.1\n";
// The tilde makes this a routing-only domain: resolved uses it to choose the link and does not
// append it to short names.
constexpr const char* kEveryDomain = "~.";

// The resolver file as a single target: its text and mode, or the link it is, or its absence.
class ResolvConf final : public Strategy {
 public:
  explicit ResolvConf(std::filesystem::path path) : path_(std::move(path)) {}
  std::string Name() const override { return kResolvConfName; }

  // The setting has one of three shapes, "missing", "link", or "text" with "mode", and Put tells
  // them apart by these keys. With stat instead of lstat a link would be followed, and its
  // target's content saved in place of the link.
  errors::Result<std::map<std::string, nlohmann::json>> Read(std::string_view) override {
    struct stat info {};
    nlohmann::json setting;
    if (::lstat(path_.c_str(), &info) != 0) {
      if (errno != ENOENT)
        return std::unexpected(errors::FromErrno("lstat", path_.string(), errno));
      setting["missing"] = true;
    } else if (S_ISLNK(info.st_mode)) {
      std::error_code failed;
      auto target = std::filesystem::read_symlink(path_, failed);
      if (failed) return errors::Fail("readlink " + path_.string() + ": " + failed.message());
      setting["link"] = target.string();
    } else {
      auto text = os::ReadIfPresent(path_);
      if (!text) return std::unexpected(text.error());
      setting["text"] = text->value_or("");
      // The mask drops the file type bits that st_mode also carries: 0100600 is saved as 0600.
      setting["mode"] = info.st_mode & 07777;
    }
    return std::map<std::string, nlohmann::json>{{kResolvConfName, setting}};
  }

  // The text must match byte for byte, and a link or a missing file has no text. A file that
  // another program rewrote therefore counts as not blocked, and Apply saves and blocks it again.
  bool IsBlocked(const nlohmann::json& setting) const override {
    return setting.contains("text") && setting["text"] == kBlockingResolvConf;
  }

  errors::Status Block(const std::string&) override {
    return os::ReplaceFile(path_, kBlockingResolvConf, 0644);
  }

  bool SurvivesRestart() const override { return true; }

  errors::Status Put(const std::string&, const nlohmann::json& setting) override {
    if (setting.value("missing", false)) {
      // A file that is already gone is the state wanted here, so ENOENT counts as success.
      if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(errors::FromErrno("remove", path_.string(), errno));
      }
      return {};
    }
    if (setting.contains("link")) return PutLink(setting["link"].get<std::string>());
    return os::ReplaceFile(path_, setting.at("text").get<std::string>(),
                           setting.value("mode", mode_t{0644}));
  }

 private:
  // symlink() fails on a name that exists, so the link is made beside the file and renamed over
  // it. The rename replaces the file in one step, without a moment when the path is absent.
  errors::Status PutLink(const std::string& target) {
    auto temp = path_.string() + ".link";
    ::unlink(temp.c_str());
    if (::symlink(target.c_str(), temp.c_str()) != 0) {
      return std::unexpected(errors::FromErrno("symlink", temp, errno));
    }
    if (::rename(temp.c_str(), path_.c_str()) != 0) {
      // unlink may change errno, so the reason of the failed rename is kept first.
      int failure = errno;
      ::unlink(temp.c_str());
      return std::unexpected(errors::FromErrno("rename", path_.string(), failure));
    }
    return {};
  }

  std::filesystem::path path_;
};

// The blocker calls this with mutex_ held, so a tool that hung without a time limit would also
// hold up Stop and the watcher.
run::Output Resolvectl(std::vector<std::string> args) {
  return run::ExecOutput(
      {.path = "resolvectl", .args = std::move(args), .timeout = run::kToolDeadline});
}

// The values after "Link N (name):" of a per-link answer of resolvectl.
std::vector<std::string> LinkValues(const std::string& answer) {
  // "Link 2 (eth0): a b" gives "a" and "b"; an answer without "):" gives an empty list.
  auto colon = answer.find("):");
  std::istringstream rest(colon == std::string::npos ? "" : answer.substr(colon + 2));
  std::vector<std::string> values;
  for (std::string value; rest >> value;) values.push_back(value);
  return values;
}

// Every link but the loopback and the tunnel: its DNS servers and its routing domain "~.", so
// that every lookup is sent to the block server.
class Resolved final : public Strategy {
 public:
  std::string Name() const override { return kResolvedName; }

  errors::Result<std::map<std::string, nlohmann::json>> Read(std::string_view tunnel) override {
    std::map<std::string, nlohmann::json> settings;
    for (const auto& link : Links()) {
      if (link == "lo" || IsTunnelInterface(link, tunnel)) continue;
      auto servers = Resolvectl({"dns", link});
      auto domains = Resolvectl({"domain", link});
      if (!servers.status || !domains.status) continue;  // a link resolved does not manage
      settings[link] = {{"dns", LinkValues(servers.text)}, {"domains", LinkValues(domains.text)}};
    }
    return settings;
  }

  bool IsBlocked(const nlohmann::json& setting) const override {
    // The braces build one-element arrays, so each list must hold exactly that one value. A link
    // with the block server and a second server is not blocked.
    return setting.value("dns", nlohmann::json()) == nlohmann::json{kBlockServer} &&
           setting.value("domains", nlohmann::json()) == nlohmann::json{kEveryDomain};
  }

  errors::Status Block(const std::string& link) override {
    // Servers go first: with the domain first, the link would for a moment draw every lookup to
    // its old servers.
    for (auto args : {std::vector<std::string>{"dns", link, kBlockServer},
                      std::vector<std::string>{"domain", link, kEveryDomain}}) {
      if (auto set = Resolvectl(args); !set.status) {
        return std::unexpected(errors::Error::Wrap(
            "resolvectl " + args[0] + " " + link + ": " + set.text, set.status.error()));
      }
    }
    return {};
  }

  // A link that has gone since is left alone: there is nothing to put back.
  errors::Status Put(const std::string& link, const nlohmann::json& setting) override {
    for (auto [verb, key] : {std::pair{"dns", "dns"}, std::pair{"domain", "domains"}}) {
      std::vector<std::string> args{verb, link};
      auto values = setting.value(key, std::vector<std::string>{});
      if (values.empty()) values.emplace_back();  // an empty value clears the link's list
      args.insert(args.end(), values.begin(), values.end());
      auto set = Resolvectl(args);
      // A failed command is an error only while the link still exists; if_nametoindex returns 0
      // for a name that is gone.
      if (set.status || ::if_nametoindex(link.c_str()) == 0) continue;
      return std::unexpected(errors::Error::Wrap(
          "resolvectl " + std::string(verb) + " " + link + ": " + set.text, set.status.error()));
    }
    return {};
  }

  bool SurvivesRestart() const override { return false; }

 private:
  static std::vector<std::string> Links() {
    std::vector<std::string> links;
    if (auto* list = ::if_nameindex()) {
      // The array from if_nameindex ends with an entry whose index is 0.
      for (auto* entry = list; entry->if_index != 0; ++entry) links.emplace_back(entry->if_name);
      ::if_freenameindex(list);
    }
    return links;
  }
};

// The resolver file is resolved's stub or its generated file, so links' servers take effect.
bool FileLeadsToResolved(const std::filesystem::path& resolv_conf) {
  std::error_code failed;
  auto target = std::filesystem::read_symlink(resolv_conf, failed);
  // The link may be relative: "../run/systemd/resolve/stub-resolv.conf" matches too. For a regular
  // file read_symlink fails, and the text decides below.
  if (!failed && target.string().find("/run/systemd/resolve/") != std::string::npos) return true;
  auto text = os::ReadIfPresent(resolv_conf);
  return text && text->value_or("").find("nameserver 127.0.0.53") != std::string::npos;
}

errors::Result<int> OpenNetlink() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(errors::FromErrno("socket", "netlink", errno));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // bind joins these multicast groups; without them the kernel would send this socket no change
  // notices.
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int failure = errno;
    ::close(fd);
    return std::unexpected(errors::FromErrno("bind", "netlink", failure));
  }
  return fd;
}

// The interfaces that gained a link or gained or lost an address in what one read returned.
std::set<std::string> ChangedLinks(const char* bytes, size_t size) {
  std::set<std::string> names;
  int left = static_cast<int>(size);
  // One read can hold several messages. NLMSG_OK checks that the next one fits in the bytes left,
  // and NLMSG_NEXT lowers that count.
  for (auto* header = reinterpret_cast<const nlmsghdr*>(bytes); NLMSG_OK(header, left);
       header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type == RTM_NEWLINK) {
      auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
      int attributes = static_cast<int>(IFLA_PAYLOAD(header));
      for (auto* attribute = IFLA_RTA(link); RTA_OK(attribute, attributes);
           attribute = RTA_NEXT(attribute, attributes)) {
        if (attribute->rta_type == IFLA_IFNAME) {
          names.insert(static_cast<const char*>(RTA_DATA(attribute)));
        }
      }
    } else if (header->nlmsg_type == RTM_NEWADDR || header->nlmsg_type == RTM_DELADDR) {
      auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
      std::array<char, IF_NAMESIZE> name{};
      // Address messages carry only the interface index. If the interface is gone by now, the
      // empty name stands for it and still counts as a change.
      names.insert(::if_indextoname(address->ifa_index, name.data()) ? name.data() : "");
    }
  }
  return names;
}

// What names this run of the machine: it changes at every restart.
std::string BootId() {
  auto text = os::ReadIfPresent("/proc/sys/kernel/random/boot_id");
  if (!text || !*text) return "";
  auto id = **text;
  // The trailing newline is cut. For blank text the search gives npos, and npos + 1 wraps to 0, so
  // everything is erased.
  id.erase(id.find_last_not_of(" \n") + 1);
  return id;
}

}  // namespace

// An unknown name gives null, which PutBackSaved relies on to reject a saved file it cannot apply.
std::unique_ptr<Strategy> MakeStrategy(std::string_view name, const Paths& paths) {
  if (name == kResolvedName) return std::make_unique<Resolved>();
  if (name == kResolvConfName) return std::make_unique<ResolvConf>(paths.resolv_conf);
  return nullptr;
}

std::unique_ptr<Strategy> DetectStrategy(const Paths& paths) {
  // resolvectl is asked only when the file leads to resolved. A running resolved that the file
  // bypasses would not see the lookups of programs that read the file.
  if (FileLeadsToResolved(paths.resolv_conf) && Resolvectl({"status"}).status) {
    return MakeStrategy(kResolvedName, paths);
  }
  return MakeStrategy(kResolvConfName, paths);
}

linuxDnsBlocker::linuxDnsBlocker(const Paths& paths) : paths_(paths), file_(paths.saved) {
  PutBackSaved();
}

void linuxDnsBlocker::PutBackSaved() {
  auto loaded = file_.Load();
  if (!loaded) return spdlog::error("read saved DNS settings: {}", loaded.error());
  if (!*loaded) return;
  const auto& content = **loaded;
  auto strategy = MakeStrategy(content.value("strategy", ""), paths_);
  // The file stays on disk here; nothing is restored from it.
  if (!strategy || !content.contains("saved") || !content["saved"].is_object()) {
    return spdlog::error("read saved DNS settings: {}: not understood", file_.file().string());
  }
  if (!strategy->SurvivesRestart() && content.value("boot", "") != BootId()) {
    spdlog::info("saved DNS settings are from before the machine restarted: dropped");
    return file_.Remove();
  }
  // Restore expects the caller to hold mutex_ and works on strategy_ and saved_, so both are set
  // first.
  std::lock_guard lock(mutex_);
  strategy_ = std::move(strategy);
  saved_ = content["saved"].get<Saved>();
  try {
    // On an error strategy_ and saved_ stay set, so a later Stop can try again.
    if (auto restored = Restore(); !restored) {
      spdlog::error("put back saved DNS settings: {}", restored.error());
    }
  } catch (const nlohmann::json::exception& e) {  // a setting of the wrong shape
    spdlog::error("put back saved DNS settings: {}: {}", file_.file().string(), e.what());
    saved_.reset();
    strategy_.reset();
  }
}

errors::Status linuxDnsBlocker::Start(std::string_view tunnel) {
  std::lock_guard lock(mutex_);
  // While settings are saved the strategy must not change: the targets in saved_ mean something
  // only to the strategy that read them.
  if (!saved_) strategy_ = DetectStrategy(paths_);
  tunnel_ = tunnel;
  return Apply();
}

errors::Status linuxDnsBlocker::Stop() {
  std::lock_guard lock(mutex_);
  return Restore();
}

errors::Status linuxDnsBlocker::OnInterfaceUpdate() {
  std::lock_guard lock(mutex_);
  if (!saved_) return {};
  return Apply();
}

// Saves the setting of every target not blocked yet, on disk first, then blocks those targets.
// A target already blocked keeps what was saved for it before.
errors::Status linuxDnsBlocker::Apply() {
  auto current = strategy_->Read(tunnel_);
  if (!current) return std::unexpected(current.error());
  // Work is done on a copy, so a failed Save leaves saved_ as it was.
  Saved next = saved_.value_or(Saved{});
  std::vector<std::string> unblocked;
  for (const auto& [target, setting] : *current) {
    // Saving a blocked target would record the block server as the setting to put back.
    if (strategy_->IsBlocked(setting)) continue;
    // This replaces an older entry: if eth0 was saved with server a and the network has since set
    // b, b is what comes back.
    next[target] = setting;
    unblocked.push_back(target);
  }
  // The first run saves even when nothing needs blocking, so that saved_ marks blocking as on.
  // Later runs write only when a target changed.
  if (!saved_ || !unblocked.empty()) {
    auto kept = file_.Save({{"strategy", strategy_->Name()}, {"saved", next}, {"boot", BootId()}});
    if (!kept) return std::unexpected(errors::Error::Wrap("keep the DNS settings", kept.error()));
  }
  // Set before blocking starts, so that after a failure halfway Stop still puts back the targets
  // already changed.
  saved_ = std::move(next);
  if (!unblocked.empty())
    spdlog::info("block dns of {} ({})", Listed(unblocked), strategy_->Name());
  for (const auto& target : unblocked) {
    if (auto blocked = strategy_->Block(target); !blocked) return blocked;
  }
  return {};
}

errors::Status linuxDnsBlocker::Restore() {
  if (!saved_) return {};
  for (const auto& [target, setting] : *saved_) {
    spdlog::info("set dns {} -> {}", target, setting.dump());
    // The first failure ends the loop with saved_ and the file kept, so the next attempt starts
    // over with the full set.
    if (auto put = strategy_->Put(target, setting); !put) {
      return std::unexpected(errors::Error::Wrap("put back " + target, put.error()));
    }
  }
  file_.Remove();
  saved_.reset();
  // The next Start detects the strategy afresh.
  strategy_.reset();
  return {};
}

void linuxDnsBlocker::StartWatching() {
  // The blocker must already be owned by a shared_ptr: otherwise the weak pointer is empty and the
  // watcher ends at its first message.
  crash::StartGuarded([weak = weak_from_this()] {
    auto fd = OpenNetlink();
    if (!fd) return spdlog::error("error when watch route: {}", fd.error());
    std::array<char, 16384> buffer{};
    for (;;) {
      ssize_t n = ::recv(*fd, buffer.data(), buffer.size(), 0);
      std::set<std::string> changed;
      if (n > 0) {
        changed = ChangedLinks(buffer.data(), static_cast<size_t>(n));
      } else if (n < 0 && errno == ENOBUFS) {
        changed = {"?"};  // messages were lost: look at everything again
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        spdlog::info("read error {}", n < 0 ? std::strerror(errno) : "EOF");
        break;
      }
      // Held for one round only, so a watcher waiting in recv does not keep the blocker alive.
      auto blocker = weak.lock();
      if (!blocker) break;
      if (!changed.empty()) blocker->OnLinksChanged(changed);
    }
    ::close(*fd);
  });
}

void linuxDnsBlocker::OnLinksChanged(const std::set<std::string>& links) {
  {
    // The lock ends with this block because OnInterfaceUpdate takes the same non-recursive mutex.
    // It checks saved_ again, as Stop may run in between.
    std::lock_guard lock(mutex_);
    // One name outside the tunnel is enough to go on; the "?" for lost messages is such a name.
    auto tunnel_only = std::ranges::all_of(
        links, [&](const std::string& link) { return IsTunnelInterface(link, tunnel_); });
    if (!saved_ || tunnel_only) return;
  }
  spdlog::info("netmon interface update {}", Listed({links.begin(), links.end()}));
  if (auto applied = OnInterfaceUpdate(); !applied) {
    spdlog::info("re-apply dns blocking: {}", applied.error());
  }
  spdlog::info("interface update done");
}

}  // namespace varnix::dnsblock
