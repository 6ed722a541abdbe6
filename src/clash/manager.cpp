/*
 * Runs the proxy core by two routes: service_ starts, stops and reports on it, while configuration
 * goes as HTTP requests to its controller on loopback. Start does not wait for the controller, so
 * WaitClashUp has to succeed before configuration can be sent. Both public waits share one backoff
 * loop and differ only in their timings and probe. EnableTun and DisableTun set tun_up_ as their
 * last step, and updateClashProfile reads it to decide whether a profile carries the TUN template.
 * port_ can change during a wait, when the core is moved off a port that another user holds.
 */
#include "clash/manager.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "clash/profile_patch.h"
#include "crash/safe.h"
#include "daemonapi/clash_data.h"
#include "database/database.h"
#include "http/client.h"
#include "json/json.h"
#include "os/listener_owner.h"
#include "os/paths.h"
#include "os/process.h"
#include "servicemode/service.h"

namespace varnix::clash {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Bounds one call, not a whole wait: Wait looks at its limit only between probes, so a controller
// that hangs can stretch a wait by this much.
constexpr auto kControllerDeadline = 30s;

// getifaddrs gives one entry per address, so a name can come several times; the set keeps one of
// each. On failure the list is empty, which ends in a TUN template without a device.
std::vector<std::string> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::set<std::string> names;
  for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) names.insert(entry->ifa_name);
  ::freeifaddrs(list);
  return {names.begin(), names.end()};
}

}  // namespace

void to_json(nlohmann::json& j, const CredInfo& c) {
  j = {
      {"password", c.Password}, {"addr", c.Addr}, {"running", c.RunningStatus}, {"tunUp", c.TunUp}};
}

void to_json(nlohmann::json& j, const CurrentState& s) {
  j = {{"globalMode", s.GlobalMode}, {"autorun", s.Autorun}, {"autoConnect", s.AutoConnect}};
}

WaitClock WaitClock::Real() {
  return {.now = [] { return std::chrono::steady_clock::now(); },
          .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
          .random =
              [] {
                // One engine per thread, because a shared one would need a lock when two waits run
                // at once.
                thread_local std::mt19937_64 engine{std::random_device{}()};
                return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
              }};
}

// The template starts without a device; PatchTunConfig fills it in when TUN is switched on.
Manager::Manager(std::shared_ptr<database::AppData> db,
                 std::shared_ptr<servicemode::Service> service, ManagerOptions options)
    : db_(std::move(db)),
      service_(std::move(service)),
      // Direct to the controller on loopback: no proxy from the environment, deadlines per call.
      client_(std::make_shared<http::Client>(http::ClientOptions{
          .default_headers = {{"User-Agent", http::CurrentUserAgent()}}, .no_proxy = true})),
      port_(options.port),
      password_(std::move(options.password)),
      clock_(std::move(options.clock)),
      list_interfaces_(options.list_interfaces ? std::move(options.list_interfaces)
                                               : &SystemInterfaces),
      core_path_(options.core_path.empty() ? os::GetSidecarPath("clash")
                                           : std::move(options.core_path)),
      tun_template_(TunTemplate("")) {}

errors::Status Manager::Start() {
  auto data_dir = os::GetDataPath();
  if (!data_dir) return std::unexpected(data_dir.error());
  auto home = fs::path(*data_dir) / "config";
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) return errors::Fail(fmt::format("mkdir {}: {}", home.string(), ec.message()));
  // The copies are best effort: a failed one does not stop the start.
  for (const char* geodata : {"Country.mmdb", "GeoIP.dat"}) {
    (void)os::CopyFile(os::GetAssetsFilePath(geodata), (home / geodata).string());
  }
  auto profile = db_->Read(database::kLatestConfigKey);
  if (profile.empty()) profile = kDefaultProfile;
  // port_ and tun_up_ are read afresh here, so a restart from CheckControllerOwner uses the newly
  // picked port and keeps the TUN settings if TUN is on.
  return service_->Start({.BinaryPath = core_path_,
                          .ConfigDir = home.string(),
                          .ConfigFile = (home / "config.yaml").string(),
                          .LogFile = (home / "core.log").string(),
                          .Process = ::getpid(),
                          .Profile = updateClashProfile(profile),
                          .ManagementPort = port_,
                          .ManagementPassword = password_});
}

errors::Status Manager::Stop() {
  return service_->Stop();
}

// True when the daemon answers at all; the answer may still be that the core is not running.
bool Manager::Ping() {
  return service_->Running().has_value();
}

errors::Status Manager::Version() {
  auto version = service_->Version();
  if (!version) return std::unexpected(version.error());
  return {};
}

// Port and password come from the daemon's own record, not from port_ and password_ as in
// UpdateConfig and GetRemoteConfig. A core that is not running is no error here, only a false
// RunningStatus.
errors::Result<CredInfo> Manager::GetClashInfo() {
  auto running = service_->Running();
  if (!running) return std::unexpected(running.error());
  auto data = service_->Data();
  if (!data) return std::unexpected(data.error());
  return CredInfo{.Password = data->ManagementPassword,
                  .Addr = fmt::format("http://127.0.0.1:{}", data->ManagementPort),
                  .RunningStatus = *running,
                  .TunUp = tun_up_};
}

CurrentState Manager::GetCurrentState() {
  return {db_->GetGlobalMode(), db_->GetAutorun(), db_->GetAutoConnect()};
}

errors::Status Manager::SetGlobalMode(bool on) {
  return db_->SetGlobalMode(on);
}

// The HTTP status is returned unjudged, so callers must look at it themselves: a refusal by the
// core is still a value here, not an error.
errors::Result<int> Manager::Send(const std::string& method, const std::string& url,
                                  const std::string& secret, const std::string& body,
                                  std::string* answer) {
  auto response = client_->Do(
      {.method = method,
       .url = url,
       .headers = {{"authorization", "Bearer " + secret}, {"Content-Type", "application/json"}},
       .body = body,
       .timeout = kControllerDeadline});
  if (!response) return std::unexpected(response.error());
  if (answer != nullptr) *answer = response->body;
  return response->status;
}

errors::Status Manager::CheckControllerOwner(std::uint16_t port) {
  // An owner that cannot be determined passes like this user's own, otherwise the wait could never
  // succeed there. A port without a listener is an error, which makes Wait try again.
  switch (os::LoopbackListenerOwner(port, ::getuid())) {
    case os::ListenerOwner::kThisUser:
    case os::ListenerOwner::kUnknown:
      return {};
    case os::ListenerOwner::kNobody:
      return errors::Fail(fmt::format("the controller does not listen on port {} yet", port));
    case os::ListenerOwner::kAnotherUser:
      break;
  }
  auto moved = os::PickPort();
  spdlog::warn("controller port {} is held by another user; starting the core on {}", port, moved);
  // The new port must be stored before Start, which reads port_ for the core's settings.
  port_ = moved;
  if (auto started = Start(); !started) return started;
  // Fails even though the restart worked, since the new core has not been checked yet; the next
  // probe of the wait looks at the new port.
  return errors::Fail(fmt::format("controller port {} was held by another user", port));
}

// The owner check comes first because the request below carries the password. Any HTTP response
// counts as up, whatever its status.
errors::Status Manager::clashWait() {
  if (auto owned = CheckControllerOwner(port_); !owned) return owned;
  auto info = GetClashInfo();
  if (!info) return std::unexpected(info.error());
  auto response = client_->Do({.url = info->Addr,
                               .headers = {{"authorization", "Bearer " + info->Password}},
                               .timeout = kControllerDeadline});
  if (!response) return std::unexpected(errors::Error::Wrap("wait clash up", response.error()));
  return {};
}

// Probes until one succeeds, sleeping longer each time. The limit is checked after a failed probe,
// so there is at least one probe even with a limit of zero, and the last sleep and probe can run
// past the limit. The last probe's error is returned.
errors::Status Manager::Wait(const char* what, std::chrono::milliseconds first,
                             std::chrono::milliseconds largest, std::chrono::milliseconds limit,
                             const std::function<errors::Status()>& probe) {
  auto start = clock_.now();
  auto interval = first;
  for (;;) {
    auto probed = probe();
    if (probed) return {};
    if (clock_.now() - start > limit) {
      spdlog::warn("wait {} give up, err: {}", what, probed.error());
      return probed;
    }
    // The sleep is the interval times a random factor from 0.5 up to 1.5, so an interval of 10 ms
    // gives 5 to 15 ms. The cap applies to the interval, not the sleep: at a largest of 1 s a
    // sleep can come close to 1.5 s.
    auto delay = std::chrono::milliseconds(
        static_cast<std::int64_t>(static_cast<double>(interval.count()) * (0.5 + clock_.random())));
    // Growth starts from the plain interval, not the randomized sleep. From 10 ms it goes 15, 22,
    // 33, 49, with fractions cut off.
    auto grown = std::chrono::milliseconds(
        static_cast<std::int64_t>(static_cast<double>(interval.count()) * 1.5));
    interval = grown >= largest ? largest : grown;
    spdlog::info("wait {} failed, sleep ({}), err: {}", what, delay, probed.error());
    clock_.sleep(delay);
  }
}

errors::Status Manager::WaitServiceUp(std::chrono::milliseconds limit) {
  // Only an answer from the daemon is needed, whether or not the core runs.
  return Wait("daemon", 1s, 10s, limit, [this]() -> errors::Status {
    auto running = service_->Running();
    if (!running) return std::unexpected(running.error());
    return {};
  });
}

errors::Status Manager::WaitClashUp(std::chrono::milliseconds limit) {
  return Wait("clash", 10ms, 1s, limit, [this] { return clashWait(); });
}

std::string Manager::updateClashProfile(const std::string& profile) {
  // Without TUN the profile's own "tun" section, if it has one, is left as it stands.
  if (!tun_up_) return PatchProfile(profile, nullptr);
  // Held through the whole patch, because PatchProfile reads the template through the pointer.
  std::lock_guard lock(template_mutex_);
  return PatchProfile(profile, &tun_template_);
}

nlohmann::json Manager::PatchTunConfig() {
  // Interfaces are listed before the lock is taken, so that system call does not hold up a profile
  // patch.
  auto device = calculateInterfaceName(list_interfaces_());
  spdlog::info("use interface {}", device);
  std::lock_guard lock(template_mutex_);
  tun_template_ = TunTemplate(device);
  return tun_template_;
}

errors::Status Manager::ReplaceConfig(const std::string& profile_yaml) {
  auto info = GetClashInfo();
  if (!info) return std::unexpected(info.error());
  std::string answer;
  auto status = Send("PUT", fmt::format("{}/configs", info->Addr), info->Password,
                     nlohmann::json{{"payload", profile_yaml}}.dump(), &answer);
  if (!status)
    return std::unexpected(errors::Error::Wrap("clash replace config request", status.error()));
  if (*status < 400) return {};
  // Parsing with exceptions off: an error body that is not JSON must not throw here.
  auto message = json::StringMember(nlohmann::json::parse(answer, nullptr, false), "message");
  return errors::Fail(fmt::format("patch config: {}", message));
}

errors::Status Manager::UpdateConfig(const nlohmann::json& changes) {
  std::string answer;
  auto status = Send("PATCH", fmt::format("http://127.0.0.1:{}/configs", port_.load()), password_,
                     changes.dump(), &answer);
  if (!status) return std::unexpected(status.error());
  // A refusal is reported but not returned; only a request without an answer fails. EnableTun
  // therefore reads the configuration back.
  if (*status >= 400) {
    crash::Event event;
    event.payload = {{"level", "error"},
                     {"message", {{"formatted", answer}}},
                     {"tags", {{"error", "clash.start.resp_error"}}}};
    crash::CurrentHub().CaptureEvent(std::move(event));
  }
  return {};
}

errors::Result<RemoteConfig> Manager::GetRemoteConfig() {
  std::string answer;
  auto status =
      Send("GET", fmt::format("http://127.0.0.1:{}/configs", port_.load()), password_, "", &answer);
  if (!status) return std::unexpected(status.error());
  RemoteConfig config;
  auto body = nlohmann::json::parse(answer, nullptr, false);
  // An unusable answer gives the defaults, TUN off and port 0, instead of an error; EnableTun then
  // takes TUN as not enabled.
  if (*status < 200 || *status >= 300 || !body.is_object()) return config;
  if (auto tun = body.find("tun"); tun != body.end() && tun->is_object()) {
    auto enable = tun->find("enable");
    config.TunEnabled = enable != tun->end() && enable->is_boolean() && enable->get<bool>();
  }
  if (auto port = body.find("mixed-port"); port != body.end() && port->is_number_integer()) {
    config.MixedPort = port->get<std::int64_t>();
  }
  return config;
}

// The order matters: the core's state is confirmed before DNS is blocked, and tun_up_ is set last,
// so a failed attempt does not make later profiles carry the template. A failed DNS block is only
// logged and TUN stays on.
errors::Status Manager::EnableTun() {
  if (auto updated = UpdateConfig(PatchTunConfig()); !updated) return updated;
  auto remote = GetRemoteConfig();
  if (!remote) return std::unexpected(remote.error());
  if (!remote->TunEnabled) return errors::Fail("error.start.tun_not_enabled");
  if (auto blocked = service_->EnableDnsBlock(); !blocked) {
    spdlog::info("start dnsblock error: {}", blocked.error());
  }
  tun_up_ = true;
  return {};
}

// If the request gets no answer, the DNS block and tun_up_ stay as they were.
errors::Status Manager::DisableTun() {
  if (auto updated = UpdateConfig({{"tun", {{"enable", false}}}}); !updated) return updated;
  if (auto unblocked = service_->DisableDnsBlock(); !unblocked) {
    spdlog::info("stop dnsblock error: {}", unblocked.error());
  }
  tun_up_ = false;
  return {};
}

errors::Result<std::shared_ptr<Manager>> NewManager(Registry& registry) {
  auto db = registry.Invoke<database::AppData>();
  if (!db) return std::unexpected(db.error());
  auto service = registry.Invoke<servicemode::Service>();
  if (!service) return std::unexpected(service.error());
  // The password is generated once and stays for the manager's life, while the port is just a
  // first choice.
  return std::make_shared<Manager>(
      *db, *service, ManagerOptions{.port = os::PickPort(), .password = os::GeneratePassword()});
}

}  // namespace varnix::clash
