// The system proxy on KDE Plasma: the "Proxy Settings" group of kioslaverc, written with KDE's
// config tools and announced to running programs over the session bus. Switching on first keeps
// the user's own values of every key it writes in a file of the data folder, so that switching
// off, here or from the crash monitor (another process), puts them back exactly: keys that were
// absent are removed again.
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <ranges>

#include "os/paths.h"
#include "os/saved_file.h"
#include "sysproxy/sysproxy_linux.h"
#include "text/text.h"

namespace varnix::sysproxy {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGroup = "Proxy Settings";
// The keys switching on writes; the type last, so that the proxy goes on with all else in place.
constexpr std::array<const char*, 7> kKeys = {"httpProxy",  "httpsProxy", "ftpProxy",
                                              "socksProxy", "NoProxyFor", "ReversedException",
                                              "ProxyType"};
// KIO's proxy types "none" and "manual".
const std::string kNoProxy = "0";
const std::string kManualProxy = "1";
// What the config tool prints for an absent key: a value no settings panel writes.
constexpr const char* kAbsent = "\x01(absent)";

// The values of the keys by name; an absent key has no entry.
using Settings = std::map<std::string, std::string>;

bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (auto dir : std::string_view(path) | std::views::split(':')) {
    auto candidate = fs::path(std::string_view(dir.begin(), dir.end())) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// KDE's config tool `name` ("kreadconfig", "kwriteconfig"): Plasma 6's where it is installed,
// else Plasma 5's.
errors::Result<std::string> ConfigTool(const std::string& name) {
  for (const auto& tool : {name + "6", name + "5"}) {
    if (OnPath(tool)) return tool;
  }
  return errors::Fail(fmt::format(
      "KDE's proxy settings need KDE's config tools: neither {0}6 nor {0}5 is installed", name));
}

errors::Result<std::string> RunConfigTool(const std::string& name, std::vector<std::string> args) {
  auto tool = ConfigTool(name);
  if (!tool) return std::unexpected(tool.error());
  auto out =
      run::ExecOutput({.path = *tool, .args = std::move(args), .timeout = run::kToolDeadline});
  if (!out.status) return std::unexpected(ToolFailure(out));
  return out.text;
}

// The user's own kioslaverc, where KDE's tools write. Named by its path, the file is read without
// the system-wide defaults below it, so that those are never copied into it.
errors::Result<std::string> UserFile() {
  auto file = os::UserConfigDir() / "kioslaverc";
  if (!file.is_absolute()) {
    return errors::Fail("KDE's proxy settings cannot be found: HOME is not set");
  }
  return file.string();
}

// A key of `file` ("kioslaverc" alone: the user's file over the system's, as KDE programs read).
errors::Result<std::optional<std::string>> ReadKey(const std::string& file, const char* key) {
  auto out = RunConfigTool("kreadconfig",
                           {"--file", file, "--group", kGroup, "--key", key, "--default", kAbsent});
  if (!out) return std::unexpected(out.error());
  if (out->ends_with('\n')) out->pop_back();  // the tool's line end, not the value's
  if (*out == kAbsent) return std::nullopt;
  return *out;
}

errors::Result<Settings> ReadSettings(const std::string& file) {
  Settings settings;
  for (const char* key : kKeys) {
    auto value = ReadKey(file, key);
    if (!value) return std::unexpected(value.error());
    if (*value) settings[key] = **value;
  }
  return settings;
}

// Writes the keys `settings` holds and removes the others, then reads them back: the tool does
// not report every file it failed to write.
errors::Status Apply(const std::string& file, const Settings& settings) {
  for (const char* key : kKeys) {
    std::vector<std::string> args = {"--file", file, "--group", kGroup, "--key", key};
    auto value = settings.find(key);
    if (value == settings.end()) {
      args.emplace_back("--delete");
    } else {
      args.insert(args.end(), {"--", value->second});  // a value may start with "-"
    }
    if (auto wrote = RunConfigTool("kwriteconfig", std::move(args)); !wrote) {
      return std::unexpected(wrote.error());
    }
  }
  auto now = ReadSettings(file);
  if (!now) return std::unexpected(now.error());
  if (*now == settings) return {};
  return errors::Fail(fmt::format("{} did not take the proxy settings: it holds {} instead of {}",
                                  file, nlohmann::json(*now).dump(),
                                  nlohmann::json(settings).dump()));
}

// Running KDE programs read kioslaverc again on KIO's reparse signal. Every such program is on
// the session bus, so without one there is none to tell, and programs started later read the
// file: the switch holds, and a signal that could not be sent is only logged.
void AnnounceChange() {
  auto out =
      run::ExecOutput({.path = "gdbus",
                       .args = {"emit", "--session", "--object-path", "/KIO/Scheduler", "--signal",
                                "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "''"},
                       .timeout = run::kToolDeadline});
  if (!out.status) {
    spdlog::warn("running KDE programs were not told of the new proxy settings: {}",
                 ToolFailure(out));
  }
}

// KIO's form of a proxy: the scheme, the host (an IPv6 address in brackets) and the port apart by
// a space.
std::string KioProxy(std::string_view scheme, const ProxyEndpoint& proxy) {
  bool ipv6 = proxy.host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{} {}", scheme, ipv6 ? "[" : "", proxy.host, ipv6 ? "]" : "",
                     proxy.port);
}

// The bypass list as KIO matches it: a host matches the entries it ends with, so "*.local" is
// written ".local"; addresses and networks stay as they are.
std::string KioNoProxyFor() {
  auto entries = BypassList();
  for (auto& entry : entries) {
    if (entry.starts_with("*.")) entry.erase(0, 1);
  }
  return fmt::format("{}", fmt::join(entries, ","));
}

Settings ProxySettings(const ProxyEndpoint& proxy) {
  return {{"httpProxy", KioProxy("http", proxy)},
          {"httpsProxy", KioProxy("http", proxy)},
          // No FTP proxy: KIO then sends FTP to the SOCKS entry, as GIO does under GNOME.
          {"ftpProxy", ""},
          {"socksProxy", KioProxy("socks", proxy)},
          {"NoProxyFor", KioNoProxyFor()},
          {"ReversedException", "false"},
          {"ProxyType", kManualProxy}};
}

// The user's settings from before switching on, and the settings switching on wrote.
struct Saved {
  Settings previous;
  Settings written;
};

errors::Result<os::SavedSettings> SavedFile() {
  auto dir = os::GetDataPath();
  if (!dir) return std::unexpected(dir.error());
  return os::SavedSettings(fs::path(*dir) / "kde-proxy-before.json");
}

// None when nothing is saved, or nothing usable (logged): switching off must work regardless.
std::optional<Saved> LoadSaved(const os::SavedSettings& file) {
  auto loaded = file.Load();
  if (!loaded) spdlog::error("the KDE proxy settings from before: {}", loaded.error());
  if (!loaded || !*loaded) return std::nullopt;
  try {
    return Saved{.previous = (**loaded).at("previous").get<Settings>(),
                 .written = (**loaded).at("written").get<Settings>()};
  } catch (const nlohmann::json::exception& e) {
    spdlog::error("the KDE proxy settings from before: {}: {}", file.file().string(), e.what());
    return std::nullopt;
  }
}

// Without saved settings there is nothing of ours to undo (the proxy is another program's): it is
// switched off as KDE's panel does, everything else kept.
errors::Result<Settings> SwitchedOff(const std::string& file) {
  auto settings = ReadSettings(file);
  if (settings) (*settings)["ProxyType"] = kNoProxy;
  return settings;
}

class KdeSystemProxy final : public SystemProxy {
 public:
  // On whenever KDE programs use a proxy: KIO takes a type that is no number as 0 (none).
  errors::Result<SystemProxyStatus> Status() override {
    auto type = ReadKey("kioslaverc", "ProxyType");
    if (!type) return std::unexpected(type.error());
    return SystemProxyStatus{.State =
                                 text::ParseInteger<int>(type->value_or("0")).value_or(0) != 0};
  }

 protected:
  errors::Status Enable(const std::string& address) override {
    auto proxy = ParseProxyAddress(address);
    if (!proxy) return std::unexpected(proxy.error());
    auto file = UserFile();
    if (!file) return std::unexpected(file.error());
    auto saved_file = SavedFile();
    if (!saved_file) return std::unexpected(saved_file.error());
    auto current = ReadSettings(*file);
    if (!current) return std::unexpected(current.error());
    auto ours = ProxySettings(*proxy);
    // Settings still as an earlier switch wrote them are ours: the user's are those saved then.
    auto saved = LoadSaved(*saved_file);
    auto previous = saved && saved->written == *current ? saved->previous : *current;
    if (auto kept = saved_file->Save({{"previous", previous}, {"written", ours}}); !kept) {
      return kept;
    }
    if (auto on = Apply(*file, ours); !on) {
      // The user's settings back, so that a failed switch leaves the desktop as it was.
      if (Apply(*file, previous)) saved_file->Remove();
      return on;
    }
    AnnounceChange();
    return {};
  }

  errors::Status Disable() override {
    auto file = UserFile();
    if (!file) return std::unexpected(file.error());
    auto saved_file = SavedFile();
    if (!saved_file) return std::unexpected(saved_file.error());
    auto saved = LoadSaved(*saved_file);
    auto wanted = saved ? errors::Result<Settings>(saved->previous) : SwitchedOff(*file);
    if (!wanted) return std::unexpected(wanted.error());
    if (auto off = Apply(*file, *wanted); !off) return off;
    saved_file->Remove();
    AnnounceChange();
    return {};
  }
};

}  // namespace

std::shared_ptr<SystemProxy> NewKdeSystemProxy() {
  return std::make_shared<KdeSystemProxy>();
}

}  // namespace varnix::sysproxy
