// The running core: the loaded profile, the selections of its groups, the mode, the mixed
// listener, the TUN mode and the open connections. Everything the controller reads or changes goes
// through here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "connections.h"
#include "dns_listener.h"
#include "dns_resolver.h"
#include "errors/errors.h"
#include "fake_ip.h"
#include "groups.h"
#include "mixed_listener.h"
#include "profile.h"
#include "tun_device.h"
#include "tun_settings.h"
#include "tun_stack.h"

namespace refcore {

class Core {
 public:
  // `home`: where relative paths of the profile (rule sets) are.
  explicit Core(Profile profile, std::filesystem::path home = ".");
  ~Core();  // closes the listener, the TUN device and every connection; waits for their threads
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Opens the listener the profile names, if any, and the TUN mode when the profile enables it.
  varnix::errors::Status Start();

  // GET "/configs".
  nlohmann::json Configs() const;
  // PUT "/configs": runs a new profile; the selections of groups that still exist are kept. The
  // listener stays as it is unless `apply_port`, when it follows the profile's "mixed-port".
  varnix::errors::Status Reload(Profile profile, bool apply_port);
  // PATCH "/configs": "mixed-port", "mode" and "tun"; other keys are accepted and ignored.
  varnix::errors::Status Patch(const nlohmann::json& changes);
  // GET "/proxies": every node and group by name, in the profile's order.
  nlohmann::ordered_json Proxies() const;
  // PUT "/proxies/:group"; fails with an HTTP error (404 unknown group, 400 otherwise).
  varnix::errors::Status Select(const std::string& group, const std::string& member);
  // GET "/proxies/:name/delay": milliseconds through the node (a group: its selected node), or
  // why the node could not reach the URL.
  varnix::errors::Result<int> ProxyDelay(const std::string& name, const std::string& url,
                                         std::chrono::milliseconds timeout);
  // GET "/group/:group/delay": node name to milliseconds, for the members that answered.
  varnix::errors::Result<nlohmann::ordered_json> GroupDelay(const std::string& group,
                                                            const std::string& url,
                                                            std::chrono::milliseconds timeout);
  // GET "/rules": each rule's type, payload and target, in order.
  nlohmann::json Rules() const;
  // GET "/providers/rules": each rule provider with its kind, behaviour and size.
  nlohmann::json RuleProviders() const;
  // PUT "/providers/rules/:name": reads the set again now (an http one: fetched); 404 unknown.
  varnix::errors::Status RefreshRuleSet(const std::string& name);
  ConnectionTable& Connections() { return connections_; }
  Behaviour CurrentBehaviour() const;

  // Where a connection to `host` goes: the rule that matched and the chain of names it took.
  varnix::errors::Result<Route> RouteFor(const Metadata& connection) const;

 private:
  varnix::errors::Status OpenListener(std::uint16_t port);  // 0 closes; mutex held
  // The node a name leads to through its groups; `destination` for groups that balance by it.
  varnix::errors::Result<Route> Resolve(const std::string& name,
                                        std::string_view destination = "") const;  // mutex held
  std::string MemberOf(const Group& group, std::string_view destination) const;    // mutex held
  using Targets = std::vector<std::pair<std::string, Proxy>>;
  // Keeps the delay tests of a group's members; a url-test group then picks its member.
  void Record(const std::string& group, const Targets& targets,
              const std::vector<varnix::errors::Result<int>>& results);  // mutex held
  // The background delay tests of the automatic groups, each at its interval, until the end.
  void CheckHealth();
  const Group* NextDueGroup();  // mutex held; marks it tested; null when none is due
  // Rule sets: file ones read when the profile is taken, http ones fetched in the background (at
  // once, then every interval) and kept on disk, whose copy stands in when a fetch fails.
  void ReadRuleSets();                    // mutex held
  const RuleProvider* NextDueProvider();  // mutex held; marks it fetched
  // Without the mutex; false when the fetch failed and the kept copy goes on standing in.
  bool Fetch(const RuleProvider& provider) const;
  std::filesystem::path PathOf(const RuleProvider& provider) const;
  varnix::errors::Result<Routed> DialRouted(const Metadata& connection) const;
  // Brings the TUN mode in line with the profile's "tun"; failures are logged and leave it off.
  void ApplyTun();                   // mutex held
  nlohmann::json TunReport() const;  // mutex held
  void StartTun(const TunSettings& settings);
  void StopTun();  // mutex_ and tun_mutex_ held
  // A hijacked DNS query (or one of the DNS listener, from no address): a fake-IP answer, else
  // the core's resolver's while dns.enable is on; else sent over TCP to the profile's first plain
  // nameserver (or where it was going) through whatever the rules choose for that server.
  varnix::errors::Result<std::string> AnswerDns(const std::string& query,
                                                const std::string& address,
                                                std::uint16_t port) const;
  // The resolver and the DNS listener follow the profile's dns section; the resolver also takes
  // the core's own name lookups while it is on.
  void UpdateDns();         // mutex held
  void ApplyDnsListener();  // mutex held
  // The node a nameserver's "#via" (a proxy or group) leads to now, for the resolver.
  varnix::errors::Result<Proxy> NodeFor(const std::string& via, const Endpoint& to) const;

  // A fake-IP address's name, else the address itself.
  std::string RealDestination(const std::string& address) const;
  void UpdateFakeIps();         // mutex held; follows the profile's dns section
  void UpdateProcessLookups();  // mutex held; whether the rules ask for programs

  // Taken before mutex_ by whatever may start or stop the TUN mode, which lets mutex_ go while
  // its stack stops.
  std::mutex tun_mutex_;
  mutable std::mutex mutex_;
  std::shared_ptr<FakeIpPool> fake_ips_;         // while the profile asks for fake-IP DNS
  std::shared_ptr<const DnsResolver> resolver_;  // while dns.enable is on
  DnsSettings resolver_settings_;                // what the resolver was made from
  std::unique_ptr<DnsListener> dns_listener_;
  std::string dns_listen_;  // the address the listener was asked for
  std::atomic<bool> looks_up_processes_{false};
  // The profile's rules, shared with the routing decisions under way (decided without the lock).
  std::shared_ptr<const std::vector<Rule>> rules_;
  Profile profile_;
  std::map<std::string, std::string> selected_;  // group name to member; the first when absent
  Health health_;                                // the last delay test of each name
  std::map<std::string, std::string> fastest_;   // url-test group to the member it uses
  using Time = std::chrono::steady_clock::time_point;
  std::map<std::string, Time> last_tested_;
  std::map<std::string, Time> last_fetched_;  // http rule providers
  std::filesystem::path home_;
  mutable std::map<std::string, Time> last_used_;  // when a connection last went through a group
  mutable unsigned turns_ = 0;                     // round-robin groups' count of connections
  bool stopping_ = false;
  std::condition_variable health_wake_;
  ConnectionTable connections_;
  ConnectionThreads threads_;
  std::unique_ptr<MixedListener> listener_;
  std::unique_ptr<TunDevice> tun_device_;  // with the stack: both or neither
  std::unique_ptr<TunStack> tun_stack_;
  TunSettings tun_settings_;  // what the running TUN mode was made from
  // How the resolver's exchanges, which may outlive this core, reach it: only while it lives.
  struct Lifeline {
    std::mutex mutex;
    const Core* core = nullptr;
  };
  std::shared_ptr<Lifeline> lifeline_;
};

}  // namespace refcore
