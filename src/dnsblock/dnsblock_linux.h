// The Linux blocker: systemd-resolved is told to send every lookup of every link to the block
// server where it runs and owns the resolver file; elsewhere the resolver file itself names the
// block server. Address and link changes seen through rtnetlink re-apply the blocking.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "dnsblock/dnsblock.h"
#include "dnsblock/dnsblock_shared.h"
#include "os/saved_file.h"

namespace varnix::dnsblock {

// One way of pointing the system's lookups at the block server. It works on targets (the
// resolver file, or each link) whose settings it reads and puts back as JSON of its own.
class Strategy {
 public:
  virtual ~Strategy() = default;
  virtual std::string Name() const = 0;
  // The current setting of every target that blocking covers; `tunnel` is never one of them.
  virtual errors::Result<std::map<std::string, nlohmann::json>> Read(std::string_view tunnel) = 0;
  virtual bool IsBlocked(const nlohmann::json& setting) const = 0;
  virtual errors::Status Block(const std::string& target) = 0;
  // Puts a setting read earlier back; an error means it was not and can be tried again.
  virtual errors::Status Put(const std::string& target, const nlohmann::json& setting) = 0;
  // Whether what blocking changed outlives a restart of the machine (a file does; settings held
  // by a running service do not, and after a restart they would pin the servers of a network the
  // machine may no longer be on).
  virtual bool SurvivesRestart() const = 0;
};

inline constexpr const char* kResolvedName = "systemd-resolved";
inline constexpr const char* kResolvConfName = "resolv.conf";

std::unique_ptr<Strategy> MakeStrategy(std::string_view name, const Paths& paths);
// The detection order: systemd-resolved when it answers and the resolver file leads to it,
// otherwise the resolver file.
std::unique_ptr<Strategy> DetectStrategy(const Paths& paths);

class linuxDnsBlocker final : public DnsBlock,
                              public std::enable_shared_from_this<linuxDnsBlocker> {
 public:
  // Blocking off; what a blocker before this one left in `paths.saved` is put back first.
  explicit linuxDnsBlocker(const Paths& paths);
  errors::Status Start(std::string_view tunnel) override;
  errors::Status Stop() override;
  // Blocks what is not blocked yet (a new link, a rewritten resolver file) while blocking is on.
  errors::Status OnInterfaceUpdate();
  // Follows link and address changes (rtnetlink) on a background task for the life of the process.
  void StartWatching();

 private:
  using Saved = std::map<std::string, nlohmann::json>;
  void PutBackSaved();
  errors::Status Apply();
  errors::Status Restore();
  // A change of these links, seen by the watcher; the tunnel's own changes are not followed.
  void OnLinksChanged(const std::set<std::string>& links);

  Paths paths_;
  std::mutex mutex_;
  std::unique_ptr<Strategy> strategy_;  // chosen at the first Start, kept while blocking is on
  std::string tunnel_;
  std::optional<Saved> saved_;  // present exactly while blocking is on
  os::SavedSettings file_;
};

}  // namespace varnix::dnsblock
