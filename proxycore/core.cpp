/*
 * Runs the proxy core: it keeps the current profile, chooses a node for each connection and owns
 * the listeners, DNS resolver and TUN device the profile calls for. Connections from the mixed
 * listener and the TUN stack go through DialRouted, which asks RouteFor for a node and dials it.
 * Reload and Patch change the settings while it runs, and a background thread does the due delay
 * tests and rule set fetches. mutex_ guards the profile and the choices made from it and is let go
 * for slow network work; tun_mutex_, where needed, is taken first.
 */
#include "core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>

#include "cors/relay.h"
#include "delay.h"
#include "dialer.h"
#include "egress.h"
#include "fake_ip.h"
#include "groups.h"
#include "http/client.h"
#include "os/fd.h"
#include "process_lookup.h"

namespace refcore {
namespace {

using varnix::errors::Error;
using varnix::errors::Fail;
using varnix::errors::Result;
using varnix::errors::Status;

constexpr int kMaxGroupDepth = 16;
constexpr std::chrono::seconds kShutdownWait{3};
// How long a background delay test waits for a member; how often due tests are looked for.
constexpr std::chrono::seconds kHealthTimeout{5};
constexpr std::chrono::seconds kHealthTick{1};
// A rule set fetched over HTTP: its answer's size and time are bounded.
constexpr std::chrono::seconds kRuleSetTimeout{30};
constexpr std::size_t kMaxRuleSetBytes = 32 << 20;

// A file of at most 32 MB, whole.
varnix::errors::Result<std::string> ReadSmallFile(const std::filesystem::path& path) {
  varnix::os::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return Fail("cannot open " + path.string());
  std::string text;
  if (int error = varnix::os::ReadAll(file.fd, kMaxRuleSetBytes, text); error == EFBIG) {
    return Fail(path.string() + " is larger than 32 MB");
  } else if (error != 0) {
    return Fail("read " + path.string() + ": " + std::strerror(error));
  }
  return text;
}

// Delay tests of several nodes at once: one result per target, in order.
std::vector<Result<int>> MeasureAll(const std::vector<std::pair<std::string, Proxy>>& targets,
                                    const std::string& url, std::chrono::milliseconds timeout) {
  std::vector<std::future<Result<int>>> runs;
  for (const auto& target : targets) {
    // launch::async gives each test its own thread, so twenty nodes with a 5 s timeout take about
    // 5 s in all, not 100.
    runs.push_back(std::async(std::launch::async, MeasureDelay, target.second, url, timeout));
  }
  std::vector<Result<int>> results;
  // Collected in the order of launching, not of finishing: callers pair results[i] with
  // targets[i].
  for (auto& run : runs) results.push_back(run.get());
  return results;
}

// The controller's name of a group's type.
std::string GroupTypeName(const std::string& type) {
  if (type == "url-test") return "URLTest";
  if (type == "fallback") return "Fallback";
  if (type == "load-balance") return "LoadBalance";
  if (type == "relay") return "Relay";
  return "Selector";
}

std::unexpected<Error> HttpFail(int status, std::string message) {
  return std::unexpected(Error::Http(status, std::move(message)));
}

constexpr std::chrono::seconds kDnsQueryTimeout{5};

bool TunWanted(const nlohmann::json& tun) {
  return tun.contains("enable") && tun["enable"] == true;
}

}  // namespace

Core::Core(Profile profile, std::filesystem::path home)
    : profile_(std::move(profile)),
      home_(std::move(home)),
      lifeline_(std::make_shared<Lifeline>()) {
  lifeline_->core = this;
  UpdateFakeIps();
  UpdateDns();
  UpdateProcessLookups();
  ReadRuleSets();
  // A snapshot behind a shared pointer: RouteFor copies the pointer and matches without the lock,
  // so a reload replaces the list instead of editing it.
  rules_ = std::make_shared<const std::vector<Rule>>(profile_.rules);
}

Core::~Core() {
  {
    // Taking this mutex waits for a resolver callback that is inside NodeFor; those that come
    // later find null and fail with "the core is stopping".
    std::lock_guard lock(lifeline_->mutex);
    lifeline_->core = nullptr;
  }
  {
    std::lock_guard tun_change(tun_mutex_);
    std::lock_guard lock(mutex_);
    stopping_ = true;
    health_wake_.notify_all();
    listener_.reset();
    dns_listener_.reset();
    StopTun();
  }
  SetNameLookup(nullptr);
  connections_.CloseAll();
  threads_.ShutdownClients();
  if (!threads_.WaitIdle(kShutdownWait)) {
    // A thread still dialling would outlive the objects it uses: end the process here.
    spdlog::warn("connections still being set up at exit; exiting without waiting for them");
    std::_Exit(0);
  }
}

Status Core::Start() {
  threads_.Run([this] { CheckHealth(); });
  std::lock_guard tun_change(tun_mutex_);
  std::lock_guard lock(mutex_);
  for (const auto& warning : profile_.warnings) spdlog::warn("profile: {}", warning);
  // A mixed port that cannot be opened fails the start. The DNS server and the TUN device do not:
  // their errors are just logged and the core runs on without them.
  if (auto opened = OpenListener(profile_.mixed_port); !opened) return opened;
  ApplyDnsListener();
  ApplyTun();
  return {};
}

// Brings the device in line with profile_.tun. Start, Reload and Patch call it with tun_mutex_ and
// mutex_ held, which StopTun depends on. A section that is off or cannot be used ends with no
// device.
void Core::ApplyTun() {
  if (!TunWanted(profile_.tun)) return StopTun();
  if (ApplyEnvironment(profile_.behaviour).tun_unavailable) {
    spdlog::error("TUN stays off: no device can be made here (test switch tun-unavailable)");
    return StopTun();
  }
  auto settings = ParseTunSettings(profile_.tun);
  if (!settings) {
    spdlog::error("TUN stays off: {}", settings.error().Text());
    return StopTun();
  }
  // With equal settings the running device is kept, so a reload does not cut the connections that
  // go through it.
  if (tun_device_ && tun_settings_ == *settings) return;
  StopTun();
  StartTun(*settings);
}

void Core::StartTun(const TunSettings& settings) {
  auto device = TunDevice::Open(settings);
  if (!device) {
    spdlog::error("TUN stays off: {}", device.error().Text());
    return;
  }
  SetAvoidedDevice((*device)->name());
  auto stack = TunStack::Start(
      {.tun_fd = (*device)->fd(),
       .settings = settings,
       .dial =
           [this](Metadata connection) {
             // A program may connect to a fake address that a DNS answer gave it. It is turned
             // back into the name first, so that the rules and the dialled node see the name.
             connection.host = RealDestination(connection.host);
             return DialRouted(connection);
           },
       .route = [this](const Metadata& connection) { return RouteFor(connection); },
       .real_destination = [this](const std::string& address) { return RealDestination(address); },
       .answer_dns = [this](const std::string& query, const std::string& address,
                            std::uint16_t port) { return AnswerDns(query, address, port); }},
      connections_, threads_);
  if (!stack) {
    SetAvoidedDevice("");
    spdlog::error("TUN stays off: {}", stack.error().Text());
    return;
  }
  // The members are filled once both the device and its stack work, so a non-null tun_device_
  // means the mode is up. On the failures above the local device is destroyed on return.
  tun_device_ = std::move(*device);
  tun_stack_ = std::move(*stack);
  tun_settings_ = settings;
  std::string routes;
  for (const auto& network : settings.routes) routes += " " + FormatCidr4(network);
  for (const auto& network : settings.routes6) routes += " " + FormatCidr6(network);
  spdlog::info("TUN device {} is up{}", tun_device_->name(),
               settings.auto_route ? ", routing" + routes : ", without routes");
}

void Core::StopTun() {
  if (!tun_device_) return;
  // The stack's threads (its UDP flows) route through the rules, which take mutex_: it is let go
  // while the stack stops, or stopping would wait for them and they for it. tun_mutex_, held by
  // every caller, keeps any other change of the TUN mode out meanwhile.
  auto stack = std::move(tun_stack_);
  // This opens the lock the caller holds through its own guard, so it must be closed again before
  // returning. Selections and test results may change meanwhile, though not the profile, whose
  // writers take tun_mutex_ first.
  mutex_.unlock();
  stack.reset();
  mutex_.lock();
  SetAvoidedDevice("");
  spdlog::info("TUN device {} removed with its routes", tun_device_->name());
  tun_device_.reset();
}

std::string Core::RealDestination(const std::string& address) const {
  std::shared_ptr<FakeIpPool> pool;
  {
    std::lock_guard lock(mutex_);
    pool = fake_ips_;
  }
  in_addr raw{};
  // A name or an IPv6 address is returned as it is, and so is an IPv4 address the pool has no name
  // for. The pool counts in host byte order, hence ntohl.
  if (!pool || ::inet_pton(AF_INET, address.c_str(), &raw) != 1) return address;
  return pool->NameOf(ntohl(raw.s_addr)).value_or(address);
}

void Core::UpdateProcessLookups() {
  looks_up_processes_ = std::ranges::any_of(profile_.rules, NeedsProcess);
}

void Core::UpdateFakeIps() {
  // A pool whose range stays the same lives on through a reload, so addresses already handed to
  // programs still lead to their names.
  const auto& dns = profile_.dns;
  if (!dns.fake_ip) {
    fake_ips_.reset();
  } else if (!fake_ips_ || fake_ips_->range() != dns.fake_ip_range) {
    // The device's own network is never handed out.
    Cidr4 device{.network = kTunAddress & ~std::uint32_t{0} << (32 - kTunPrefixBits),
                 .bits = kTunPrefixBits};
    fake_ips_ = std::make_shared<FakeIpPool>(dns.fake_ip_range, device);
  }
}

void Core::UpdateDns() {
  const auto& dns = profile_.dns;
  if (!dns.enable) {
    resolver_.reset();
  } else if (!resolver_ || resolver_settings_ != dns) {
    // The callback takes mutex_ through NodeFor, which is why AnswerDns asks the resolver outside
    // that lock. It holds the lifeline and not this object, since a resolver in use on another
    // thread may outlast the Core.
    auto through = [lifeline = lifeline_](const std::string& via,
                                          const Endpoint& to) -> Result<std::unique_ptr<Stream>> {
      Result<Proxy> node = Fail("the core is stopping");
      {
        std::lock_guard lock(lifeline->mutex);
        if (lifeline->core) node = lifeline->core->NodeFor(via, to);
      }
      if (!node) return std::unexpected(node.error());
      // Dialled with the lifeline free again, so a slow node does not hold up the destructor.
      return Dial(*node, to);
    };
    resolver_ = std::make_shared<const DnsResolver>(dns, kDnsTimeout, std::move(through));
    resolver_settings_ = dns;
  }
  // Installed anew at each call. The lambda owns its resolver, so a lookup under way can finish on
  // the old one after a reload.
  SetNameLookup(!resolver_ ? nullptr
                           : std::make_shared<const NameLookup>(
                                 [resolver = resolver_](std::string_view host) {
                                   return resolver->LookupHost(host);
                                 }));
}

void Core::ApplyDnsListener() {
  // DNS switched off counts as an empty address, which closes the server below. An address that
  // stays the same leaves it alone.
  auto wanted = profile_.dns.enable ? profile_.dns.listen : "";
  if (wanted == dns_listen_) return;
  if (dns_listener_) {
    dns_listener_.reset();
    spdlog::info("DNS server closed");
  }
  dns_listen_ = wanted;
  if (wanted.empty()) return;
  // These queries have no captured destination, hence the empty address and port 0: AnswerDns then
  // needs the pool, the resolver or a plain nameserver of the profile.
  auto listener = DnsListener::Open(
      wanted, [this](std::string_view query) { return AnswerDns(std::string(query), "", 0); },
      threads_);
  if (!listener) {
    spdlog::error("DNS server not started: {}", listener.error().Text());
    return;
  }
  dns_listener_ = std::move(*listener);
  spdlog::info("DNS server listening at: {}", dns_listener_->Address());
}

// Answers from the first source that is there: the fake address pool, if it has an answer to this
// query, then the resolver, then a plain DNS server reached through the rules. That server is the
// one the query was sent to, unless the profile names a plain one. A resolver's failure is
// returned as it is, without trying the server.
Result<std::string> Core::AnswerDns(const std::string& query, const std::string& address,
                                    std::uint16_t port) const {
  Nameserver server{.host = address, .port = port};
  std::shared_ptr<FakeIpPool> pool;
  std::shared_ptr<const DnsResolver> resolver;
  std::vector<std::string> filter;
  {
    std::lock_guard lock(mutex_);
    const auto& nameservers = profile_.dns.nameservers;
    // The relay below speaks DNS over a plain TCP stream, so the first UDP or TCP nameserver is
    // taken and those of other kinds are passed over.
    auto plain = std::ranges::find_if(nameservers, [](const Nameserver& candidate) {
      return candidate.kind == Nameserver::Kind::kUdp || candidate.kind == Nameserver::Kind::kTcp;
    });
    if (plain != nameservers.end()) server = *plain;
    pool = fake_ips_;
    resolver = resolver_;
    filter = profile_.dns.fake_ip_filter;
  }
  if (pool) {
    if (auto answer = FakeIpAnswer(*pool, filter, query)) return *answer;
  }
  if (resolver) return resolver->Answer(query);
  if (server.host.empty()) return Fail("dns: the resolver is off");
  // The length in front of a DNS message over TCP has two bytes, so 65535 is the most it can say.
  if (query.size() > 0xffff) return Fail("DNS query too large");
  auto routed = DialRouted({.host = server.host, .port = server.port});
  if (!routed) return std::unexpected(routed.error());
  auto& stream = *routed->stream;
  SetReadTimeout(stream.fd(), kDnsQueryTimeout);
  if (auto sent = stream.Write(BigEndian(query.size(), 2) + query); !sent)
    return std::unexpected(sent.error());
  auto length = ReadExact(stream, 2);
  if (!length) return std::unexpected(length.error());
  // The casts keep bytes of 0x80 and up from turning negative where char is signed. The bytes 01
  // 2c give 1 << 8 | 44, or 300.
  return ReadExact(stream, static_cast<std::uint8_t>((*length)[0]) << 8 |
                               static_cast<std::uint8_t>((*length)[1]));
}

// Called with mutex_ held. Port 0 means no listener, and a port already open is left as it is.
Status Core::OpenListener(std::uint16_t port) {
  if (listener_ && listener_->Port() == port) return {};
  // Closed before the new port is tried, so after a failed open there is no listener and Configs
  // reports mixed-port 0.
  if (listener_) {
    listener_.reset();
    spdlog::info("mixed proxy listener closed");
  }
  if (port == 0) return {};
  auto listener = MixedListener::Open(
      port, [this](const Metadata& connection) { return DialRouted(connection); },
      [this](const Metadata& connection) { return RouteFor(connection); }, connections_, threads_);
  if (!listener) {
    spdlog::error("start mixed proxy listener: {}", listener.error().Text());
    return std::unexpected(listener.error());
  }
  listener_ = std::move(*listener);
  spdlog::info("mixed (http+socks) proxy listening at: 127.0.0.1:{}", port);
  return {};
}

// The profile's "tun" as it really is: enabled only while the device is up and routed, under the
// name the device got.
nlohmann::json Core::TunReport() const {
  auto tun = profile_.tun;
  tun["enable"] = tun_device_ != nullptr;
  if (tun_device_) tun["device"] = tun_device_->name();
  return tun;
}

nlohmann::json Core::Configs() const {
  std::lock_guard lock(mutex_);
  // mixed-port, mode and tun show the running state; the other values are fixed. The port is the
  // listener's, which may differ from the profile's after a patch or a reload.
  return {{"port", 0},
          {"socks-port", 0},
          {"redir-port", 0},
          {"tproxy-port", 0},
          {"mixed-port", listener_ ? listener_->Port() : 0},
          {"allow-lan", false},
          {"bind-address", "127.0.0.1"},
          {"mode", profile_.mode},
          {"log-level", "info"},
          {"ipv6", false},
          {"tun", TunReport()}};
}

Status Core::Reload(Profile profile, bool apply_port) {
  std::lock_guard tun_change(tun_mutex_);
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> kept;
  for (const auto& [group, member] : selected_) {
    // A choice is kept if the new profile still has the group and the group still lists the
    // member; otherwise the group starts from its first member again.
    const auto* now = profile.FindGroup(group);
    if (now && std::ranges::find(now->members, member) != now->members.end()) kept[group] = member;
  }
  auto port = profile.mixed_port;
  profile_ = std::move(profile);
  selected_ = std::move(kept);
  // With these empty, the groups that are tested in the background and the http rule sets are due
  // at once, and the wakeup saves waiting for the next tick.
  last_tested_.clear();
  last_fetched_.clear();
  health_wake_.notify_all();
  UpdateFakeIps();
  UpdateDns();
  ApplyDnsListener();
  UpdateProcessLookups();
  ReadRuleSets();
  rules_ = std::make_shared<const std::vector<Rule>>(profile_.rules);
  spdlog::info("profile reloaded: {} proxies, {} groups, {} rules", profile_.proxies.size(),
               profile_.groups.size(), profile_.rules.size());
  for (const auto& warning : profile_.warnings) spdlog::warn("profile: {}", warning);
  // Near the end, because StopTun lets mutex_ go and connections then route by whatever profile
  // and rules are in place.
  ApplyTun();
  return apply_port ? OpenListener(port) : Status();
}

Status Core::Patch(const nlohmann::json& changes) {
  if (!changes.is_object()) return HttpFail(400, "Body invalid");
  // Port and mode are both checked before either is applied, so a good port sent with an unknown
  // mode is not opened.
  std::optional<std::uint16_t> port;
  std::optional<std::string> mode;
  if (changes.contains("mixed-port")) {
    const auto& value = changes["mixed-port"];
    // The type comes first, so 80.5 and "80" are refused before get. The wide type lets 70000 or
    // -1 show as out of range instead of wrapping.
    if (!value.is_number_integer() || value.get<long long>() < 0 ||
        value.get<long long>() > 65535) {
      return HttpFail(400, "mixed-port: not a port number");
    }
    port = value.get<std::uint16_t>();
  }
  if (changes.contains("mode")) {
    auto normal =
        NormaliseMode(changes["mode"].is_string() ? changes["mode"].get<std::string>() : "");
    if (!normal) return HttpFail(400, normal.error().Text());
    mode = *normal;
  }
  std::lock_guard tun_change(tun_mutex_);
  std::lock_guard lock(mutex_);
  if (changes.contains("tun")) {
    const auto& tun = changes["tun"];
    if (!tun.is_object()) return HttpFail(400, "tun: not an object");
    if (tun.contains("enable") && !tun["enable"].is_boolean()) {
      return HttpFail(400, "tun.enable: not a boolean");
    }
    auto refusal = ApplyEnvironment(profile_.behaviour).refuse_tun;
    if (!refusal.empty()) return HttpFail(400, refusal);
  }
  // The port goes first as a step that can fail: on an error mode and tun stay as they were.
  if (port) {
    if (auto opened = OpenListener(*port); !opened) return HttpFail(400, opened.error().Text());
  }
  if (mode) profile_.mode = *mode;
  if (changes.contains("tun")) {
    auto tun = profile_.tun;
    // A JSON merge patch: {"enable": false} changes that member alone, a null removes one, and a
    // list is replaced whole.
    tun.merge_patch(changes["tun"]);
    profile_.tun = std::move(tun);
    ApplyTun();
  }
  return {};
}

nlohmann::ordered_json Core::Proxies() const {
  std::lock_guard lock(mutex_);
  auto history = [&](const std::string& name) {
    // An untested name gets an empty history, and a failed test shows as a delay of 0.
    auto test = health_.find(name);
    auto list = nlohmann::ordered_json::array();
    if (test != health_.end()) list.push_back({{"delay", test->second.value_or(0)}});
    return list;
  };
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (const auto& node : profile_.proxies) {
    all[node.name] = {{"name", node.name},
                      {"type", TypeName(node.type)},
                      {"udp", false},
                      {"history", history(node.name)}};
  }
  for (const auto& group : profile_.groups) {
    auto entry = nlohmann::ordered_json{{"name", group.name}, {"type", GroupTypeName(group.type)}};
    // A load-balance group has no single present member, and asking MemberOf for one would also
    // use up a turn.
    if (group.type != "load-balance" && group.type != "relay") entry["now"] = MemberOf(group, "");
    entry["all"] = group.members;
    entry["udp"] = false;
    entry["history"] = history(group.name);
    all[group.name] = std::move(entry);
  }
  return {{"proxies", all}};
}

Status Core::Select(const std::string& group, const std::string& member) {
  std::lock_guard lock(mutex_);
  const auto* found = profile_.FindGroup(group);
  if (!found) return HttpFail(404, "Resource not found");
  if (found->type != "select") return HttpFail(400, "Must be a Selector");
  if (std::ranges::find(found->members, member) == found->members.end()) {
    return HttpFail(400, "Selector update error: not found");
  }
  selected_[group] = member;
  spdlog::info("group {} now uses {}", group, member);
  return {};
}

Result<int> Core::ProxyDelay(const std::string& name, const std::string& url,
                             std::chrono::milliseconds timeout) {
  // Stands for a name that is neither node nor group; a known name that cannot be resolved gets
  // the error of Resolve instead.
  Result<Route> route = HttpFail(404, "Resource not found");
  {
    std::lock_guard lock(mutex_);
    if (profile_.FindProxy(name) || profile_.FindGroup(name)) route = Resolve(name);
  }
  if (!route) return std::unexpected(route.error());
  auto delay = MeasureDelay(route->node, url, timeout);
  if (!delay) spdlog::info("delay test of {} failed: {}", name, delay.error().Text());
  std::lock_guard lock(mutex_);
  health_[name] = delay ? std::optional(*delay) : std::nullopt;
  return delay;
}

Result<nlohmann::ordered_json> Core::GroupDelay(const std::string& group, const std::string& url,
                                                std::chrono::milliseconds timeout) {
  std::vector<std::pair<std::string, Proxy>> targets;
  {
    std::lock_guard lock(mutex_);
    const auto* found = profile_.FindGroup(group);
    if (!found) return HttpFail(404, "Resource not found");
    for (const auto& member : found->members) {
      // Pairs the member's name with the node it leads to now, so a nested group is measured
      // through its present choice. Members that cannot be resolved are left out.
      if (auto route = Resolve(member)) targets.emplace_back(member, route->node);
    }
  }
  auto results = MeasureAll(targets, url, timeout);
  nlohmann::ordered_json delays = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i]) {
      delays[targets[i].first] = *results[i];
    } else {
      spdlog::info("delay test of {} failed: {}", targets[i].first, results[i].error().Text());
    }
  }
  std::lock_guard lock(mutex_);
  Record(group, targets, results);
  return delays;
}

// Called with mutex_ held. Results go into health_ before the choice, because FastestMember is
// given them from there. The group is looked up by name again, since a reload may have removed it
// or changed its type while the tests ran.
void Core::Record(const std::string& group_name, const Targets& targets,
                  const std::vector<Result<int>>& results) {
  for (std::size_t i = 0; i < results.size(); ++i) {
    health_[targets[i].first] = results[i] ? std::optional(*results[i]) : std::nullopt;
  }
  const auto* group = profile_.FindGroup(group_name);
  if (!group || group->type != "url-test") return;
  auto before = MemberOf(*group, "");
  fastest_[group->name] = FastestMember(*group, health_, before);
  if (fastest_[group->name] != before) {
    spdlog::info("group {} now uses {}", group->name, fastest_[group->name]);
  }
}

void Core::CheckHealth() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Each pass asks again for the next due group instead of keeping an iterator, as the profile
    // may be replaced while the lock is free. NextDueGroup marks a group before returning it,
    // which lets the loop end.
    while (const auto* group = NextDueGroup()) {
      Targets targets;
      for (const auto& member : group->members) {
        if (auto route = Resolve(member)) targets.emplace_back(member, route->node);
      }
      auto name = group->name;  // the profile may change while the tests run
      auto url = group->url;
      lock.unlock();
      auto results = MeasureAll(targets, url, kHealthTimeout);
      lock.lock();
      if (stopping_) return;
      Record(name, targets, results);
    }
    while (const auto* due = NextDueProvider()) {
      auto provider = *due;  // the profile may change while it is fetched
      lock.unlock();
      Fetch(provider);
      lock.lock();
      if (stopping_) return;
    }
    health_wake_.wait_for(lock, kHealthTick);
  }
}

const Group* Core::NextDueGroup() {
  auto now = std::chrono::steady_clock::now();
  for (const auto& group : profile_.groups) {
    // Groups with no test URL or an interval of 0 are not tested in the background.
    if (!IsAutomatic(group) || group.url.empty() || group.interval.count() == 0) continue;
    auto tested = last_tested_.find(group.name);
    bool never = tested == last_tested_.end();
    if (!never && now - tested->second < group.interval) continue;
    // A lazy group is tested again only when connections went through it since its last test.
    auto used = last_used_.find(group.name);
    // Example: a lazy group with an interval of 300 s, tested at 1000, is due at 1300 if used at
    // 1200 but not if last used at 990. One never tested gets its first test regardless.
    if (!never && group.lazy && (used == last_used_.end() || used->second < tested->second)) {
      continue;
    }
    // Marked when the test starts, whatever its outcome, so a group that fails waits out its
    // interval too.
    last_tested_[group.name] = now;
    return &group;
  }
  return nullptr;
}

std::filesystem::path Core::PathOf(const RuleProvider& provider) const {
  std::filesystem::path path(provider.path);
  return path.is_absolute() ? path : home_ / path;
}

void Core::ReadRuleSets() {
  for (const auto& provider : profile_.rule_providers) {
    // An inline set has no file to read. A set that cannot be read or loaded is passed over, so
    // one bad file does not keep the others from loading.
    if (provider.type == "inline") continue;
    auto text = ReadSmallFile(PathOf(provider));
    if (!text) {
      if (provider.type == "file") spdlog::warn("rule set {}: {}", provider.name, text.error());
      continue;  // an http set has no copy yet: its first fetch brings one
    }
    if (auto ok = provider.set->Load(*text, provider.yaml); !ok) {
      spdlog::warn("{}", ok.error().Text());
    }
  }
}

const RuleProvider* Core::NextDueProvider() {
  auto now = std::chrono::steady_clock::now();
  for (const auto& provider : profile_.rule_providers) {
    if (provider.type != "http") continue;
    auto fetched = last_fetched_.find(provider.name);
    // An interval of 0 means one background fetch per profile, as Reload empties last_fetched_.
    // The mark is set before the fetch, so a failed one is not repeated at the next tick.
    if (fetched != last_fetched_.end() &&
        (provider.interval.count() == 0 || now - fetched->second < provider.interval)) {
      continue;
    }
    last_fetched_[provider.name] = now;
    return &provider;
  }
  return nullptr;
}

// Called without mutex_ on the caller's copy of the provider. set is a pointer, so loading through
// the copy fills the set that the profile holds.
bool Core::Fetch(const RuleProvider& provider) const {
  varnix::http::Client client({.timeout = kRuleSetTimeout, .max_body_bytes = kMaxRuleSetBytes});
  auto answer = client.Do({.url = provider.url});
  auto failure = !answer                 ? answer.error().Text()
                 : answer->status != 200 ? "HTTP status " + std::to_string(answer->status)
                                         : std::string();
  if (failure.empty()) {
    // Loaded before it is saved, so a body that does not load never replaces the copy on disk.
    if (auto ok = provider.set->Load(answer->body, provider.yaml); !ok) {
      failure = ok.error().Text();
    } else {
      auto path = PathOf(provider);
      std::error_code ignored;
      std::filesystem::create_directories(path.parent_path(), ignored);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << answer->body;
      spdlog::info("rule set {} fetched", provider.name);
      return true;
    }
  }
  // The copy kept on disk (read when the profile was taken) goes on standing in. A set's URL may
  // carry a token: the log keeps its scheme, host and path only.
  spdlog::warn("rule set {}: fetching {} failed: {}; the copy kept is used", provider.name,
               varnix::cors::RedactURL(provider.url), varnix::cors::RedactURLs(failure));
  return false;
}

nlohmann::json Core::Rules() const {
  std::lock_guard lock(mutex_);
  auto rules = nlohmann::json::array();
  for (const auto& rule : profile_.rules) {
    rules.push_back({{"type", rule.type}, {"payload", rule.payload}, {"proxy", rule.target}});
  }
  return {{"rules", rules}};
}

nlohmann::json Core::RuleProviders() const {
  std::lock_guard lock(mutex_);
  static const std::map<RuleSet::Behavior, const char*> kBehaviors = {
      {RuleSet::Behavior::kDomain, "Domain"},
      {RuleSet::Behavior::kIpCidr, "IPCIDR"},
      {RuleSet::Behavior::kClassical, "Classical"}};
  auto providers = nlohmann::json::object();
  for (const auto& provider : profile_.rule_providers) {
    // Taken once, so both counts come from the same content even if a fetch replaces it meanwhile.
    auto content = provider.set->Content();
    auto count = content->domain_entries + content->rules.size();
    auto vehicle = provider.type == "http" ? "HTTP" : provider.type == "file" ? "File" : "Inline";
    providers[provider.name] = {{"name", provider.name},
                                {"type", "Rule"},
                                {"vehicleType", vehicle},
                                {"behavior", kBehaviors.at(provider.set->behavior())},
                                {"ruleCount", count}};
  }
  return {{"providers", providers}};
}

Status Core::RefreshRuleSet(const std::string& name) {
  std::unique_lock lock(mutex_);
  auto found = std::ranges::find(profile_.rule_providers, name, &RuleProvider::name);
  if (found == profile_.rule_providers.end()) return HttpFail(404, "Resource not found");
  // A copy, because the lock is let go before a fetch that may take up to 30 s, and a reload may
  // replace the list.
  auto provider = *found;
  lock.unlock();
  if (provider.type == "http") {
    if (!Fetch(provider)) return HttpFail(503, "rule set " + name + " could not be fetched");
    return {};
  }
  if (provider.type == "file") {
    auto text = ReadSmallFile(PathOf(provider));
    if (!text) return HttpFail(503, text.error().Text());
    if (auto ok = provider.set->Load(*text, provider.yaml); !ok) {
      return HttpFail(503, ok.error().Text());
    }
  }
  return {};
}

Behaviour Core::CurrentBehaviour() const {
  std::lock_guard lock(mutex_);
  return ApplyEnvironment(profile_.behaviour);
}

// Called with mutex_ held. A group must have at least one member, as the first stands in until a
// test or a choice names another.
std::string Core::MemberOf(const Group& group, std::string_view destination) const {
  if (group.type == "url-test") {
    auto fastest = fastest_.find(group.name);
    return fastest != fastest_.end() ? fastest->second : group.members.front();
  }
  if (group.type == "fallback") return FirstAnswering(group, health_);
  // turns_ moves on with each ask, so even a call that opens no connection may change what the
  // next one gets.
  if (group.type == "load-balance") return BalancedMember(group, health_, destination, turns_++);
  auto now = selected_.find(group.name);
  return now != selected_.end() ? now->second : group.members.front();
}

// Called with mutex_ held. Follows group choices down to a node: if Main uses Auto and Auto uses
// node1, chains becomes node1, Auto, Main. Callers take chains.front() as the node's name.
Result<Route> Core::Resolve(const std::string& name, std::string_view destination) const {
  std::vector<std::string> groups;
  std::string current = name;
  while (const auto* group = profile_.FindGroup(current)) {
    if (groups.size() == kMaxGroupDepth) return Fail("groups select each other in a loop");
    if (group->type == "relay") {
      return Fail("group " + varnix::errors::Quote(current) +
                  ": relay groups (a chain of nodes) are not supported by this core");
    }
    groups.push_back(current);
    last_used_[current] = std::chrono::steady_clock::now();
    current = MemberOf(*group, destination);
  }
  const auto* node = profile_.FindProxy(current);
  if (!node) return Fail("proxy " + varnix::errors::Quote(current) + " not found");
  Route route{.node = *node, .chains = {current}};
  route.chains.insert(route.chains.end(), groups.rbegin(), groups.rend());
  return route;
}

Result<Proxy> Core::NodeFor(const std::string& via, const Endpoint& to) const {
  std::lock_guard lock(mutex_);
  auto route = Resolve(via, to.host);
  if (!route) return std::unexpected(route.error());
  spdlog::info("[DNS] {}:{} using {}", to.host, to.port, route->chains.front());
  return route->node;
}

Result<Route> Core::RouteFor(const Metadata& asked) const {
  // Which program a connection comes from is looked up only for profiles that ask, and outside
  // the lock: it reads the kernel's tables.
  Metadata connection = asked;
  if (looks_up_processes_ && connection.process_path.empty()) {
    if (auto process =
            FindProcess(connection.source_ip, connection.source_port, connection.network)) {
      connection.process_name = process->name;
      connection.process_path = process->path;
    }
  }
  std::shared_ptr<const std::vector<Rule>> rules;
  {
    std::lock_guard lock(mutex_);
    if (profile_.mode == "direct") return Resolve("DIRECT");
    if (profile_.mode == "global") {
      if (profile_.FindGroup("GLOBAL")) return Resolve("GLOBAL");
      // Without a group named GLOBAL, the first group of the profile takes its place, or DIRECT if
      // there are no groups.
      return Resolve(profile_.groups.empty() ? "DIRECT" : profile_.groups.front().name);
    }
    rules = rules_;
  }
  // Matching may look names up (IP rules), and in the TUN mode such a lookup comes back to this
  // core as a captured query: the rules are decided outside the lock.
  const auto* rule = MatchRules(*rules, connection);
  // The profile may have been reloaded since the rules were copied. The local pointer keeps the
  // matched rule alive, and a target that is gone makes Resolve fail.
  std::lock_guard lock(mutex_);
  auto route = Resolve(rule ? rule->target : "DIRECT", connection.host);
  if (route && rule) {
    route->rule = rule->type;
    route->rule_payload = rule->payload;
  }
  return route;
}

Result<Routed> Core::DialRouted(const Metadata& connection) const {
  auto route = RouteFor(connection);
  if (!route) return std::unexpected(route.error());
  spdlog::info("[TCP] {}:{} match {}({}) using {}", connection.host, connection.port,
               route->rule.empty() ? "None" : route->rule, route->rule_payload,
               route->chains.front());
  // Dialled with no lock held here, since it can block.
  auto stream = Dial(route->node, {.host = connection.host, .port = connection.port});
  if (!stream) return std::unexpected(stream.error());
  return Routed{.stream = std::move(*stream),
                .chains = std::move(route->chains),
                .rule = std::move(route->rule),
                .rule_payload = std::move(route->rule_payload)};
}

}  // namespace refcore
