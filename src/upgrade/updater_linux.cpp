#include "upgrade/updater_linux.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "crash/safe.h"
#include "http/client.h"
#include "os/paths.h"
#include "os/process.h"
#include "runas/runas.h"
#include "settings/settings.h"
#include "text/text.h"
#include "upgrade/package_signature.h"

namespace varnix::upgrade {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;
constexpr std::uint64_t kSlackBytes = 1 << 20;
constexpr const char* kPackageName = "update.deb";

std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The page's texts travel as JSON text.
nlohmann::json JsonText(const nlohmann::json& value) {
  return value.dump();
}

class LinuxUpdater final : public UpdaterBridge, public std::enable_shared_from_this<LinuxUpdater> {
 public:
  LinuxUpdater(std::shared_ptr<events::EventBus> bus, LinuxUpdaterOptions options)
      : bus_(std::move(bus)), options_(std::move(options)) {}

  void Listen() {
    std::weak_ptr<LinuxUpdater> weak = shared_from_this();
    bus_->On("app:update:start", [weak](const nlohmann::json&) {
      if (auto self = weak.lock()) self->Retry();
    });
    bus_->On("app:update:cancel", [weak](const nlohmann::json&) {
      if (auto self = weak.lock()) self->cancel_ = true;
    });
    bus_->On("app:update:install", [weak](const nlohmann::json&) {
      if (auto self = weak.lock()) self->StartInstall();
    });
    // The update screen opens after the news that opened it: it asks for it again.
    bus_->On("app:update:ready", [weak](const nlohmann::json&) {
      if (auto self = weak.lock()) self->Announce();
    });
  }

  void CheckForUpdates() override { StartSession({.asked = true}); }
  void CheckForUpdatesBackground() override { StartSession({}); }
  void ForceUpdate() override { StartSession({.forced = true}); }
  bool SessionInProgress() override { return busy_; }

 private:
  struct Session {
    bool forced = false;  // the app is too old to run: the download starts without asking
    bool asked = false;   // the user asked: an answer of "nothing newer" is said too
  };

  // One session at a time: a check and, when a newer package exists, its download.
  void StartSession(Session session) {
    if (busy_.exchange(true)) return;
    auto self = shared_from_this();
    crash::StartGuarded([self, session] {
      self->Check(session);
      self->busy_ = false;
    });
  }

  // Outcomes reach the page as events: "app:update:error" (why the check failed),
  // "app:update:latest" (nothing newer; "asked" when someone asked for the check), or
  // "app:update:info" with the release (and "app:update:force_start" when forced) before its
  // download.
  void Check(Session session) {
    auto item = upgrade::FetchLatestSparkleItem(Platform::kLinux);
    if (!item) {
      spdlog::error("update check: {}", item.error());
      bus_->Emit("app:update:error", "The update feed could not be read: " + item.error().Text());
      return;
    }
    if (!*item || !IsNewerVersion((*item)->ShortVersion, options_.current_version)) {
      spdlog::info("update check: {} is the newest version", options_.current_version);
      bus_->Emit("app:update:latest", JsonText({{"asked", session.asked || session.forced}}));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      found_ = **item;
      forced_ = session.forced;
      asked_ = session.asked || session.forced;
    }
    Announce();
    Download(**item);
  }

  // Tells the page about the release found, if any.
  void Announce() {
    std::optional<upgrade::Item> item;
    bool forced = false, asked = false;
    {
      std::lock_guard lock(mutex_);
      item = found_;
      forced = forced_;
      asked = asked_;
    }
    if (!item) return;
    // "asked": the user (or the app's age) asked for this check, so the update screen opens; the
    // news of a background check waits for the user instead.
    bus_->Emit(
        "app:update:info",
        JsonText({{"short", options_.current_version},
                  {"asked", asked},
                  {"update",
                   {{"description", item->Description}, {"shortVersion", item->ShortVersion}}}}));
    if (forced) bus_->Emit("app:update:force_start", nullptr);
  }

  // The page's retry: downloads the found release again when no session runs.
  void Retry() {
    std::optional<upgrade::Item> item;
    {
      std::lock_guard lock(mutex_);
      item = found_;
    }
    if (!item || busy_.exchange(true)) return;
    auto self = shared_from_this();
    crash::StartGuarded([self, item = *item] {
      self->Download(item);
      self->busy_ = false;
    });
  }

  // Downloads into memory, verifies, and only then writes the package; reports the outcome as
  // "app:update:done" ("" or the reason in words).
  void Download(const upgrade::Item& item) {
    cancel_ = false;
    Forget();
    auto verified = Fetch(item.Enclosure);
    if (!verified) {
      spdlog::error("update {}: {}", item.ShortVersion, verified.error());
      bus_->Emit("app:update:done", verified.error().Text());
      return;
    }
    auto package = Keep(*verified);
    if (!package) {
      spdlog::error("update {}: {}", item.ShortVersion, package.error());
      bus_->Emit("app:update:done", package.error().Text());
      return;
    }
    {
      std::lock_guard lock(mutex_);
      offered_ = *package;
    }
    spdlog::info("update {} downloaded and verified", item.ShortVersion);
    bus_->Emit("app:update:done", "");
  }

  errors::Result<std::string> Fetch(const upgrade::Enclosure& enclosure) {
    if (options_.public_key.empty()) {
      return errors::Fail("This copy of the program has no key to check updates with.");
    }
    if (enclosure.Length == 0 || enclosure.Length > kMaxPackageBytes) {
      return errors::Fail("The update feed gives no usable size for the update.");
    }
    // The announced size bounds the download: a longer answer is cut off at once.
    http::Client client({.default_headers = {{"User-Agent", http::CurrentUserAgent()}},
                         .max_body_bytes = enclosure.Length + kSlackBytes});
    int last_percent = -1;
    bool oversize = false;
    http::Request request{.url = enclosure.Url};
    request.on_progress = [&](std::uint64_t received, std::uint64_t) {
      if (received > enclosure.Length) oversize = true;
      int percent = static_cast<int>(std::min(received, enclosure.Length) * 100 / enclosure.Length);
      if (percent != last_percent) {
        last_percent = percent;
        bus_->Emit("app:update:progress",
                   JsonText({{"current", received}, {"total", enclosure.Length}}));
      }
      return !cancel_.load() && !oversize;
    };
    auto response = client.Do(request);
    if (cancel_) return errors::Fail("The download was cancelled.");
    if (oversize ||
        (response && response->status == 200 && response->body.size() != enclosure.Length)) {
      return errors::Fail(
          "The downloaded update is not the size the update feed announced, so it was deleted.");
    }
    if (!response) {
      return errors::Fail("The update could not be downloaded: " + response.error().Text());
    }
    if (response->status != 200) {
      return errors::Fail("The update could not be downloaded: the server answered " +
                          std::to_string(response->status) + ".");
    }
    if (auto signed_ok = VerifySignature(response->body, enclosure.Signature, options_.public_key);
        !signed_ok) {
      spdlog::error("update signature: {}", signed_ok.error());
      return errors::Fail(
          "The downloaded update is not signed by the publisher, so it was deleted.");
    }
    return std::move(response->body);
  }

  // Writes the verified package into the private downloads folder, readable by this user only.
  errors::Result<std::string> Keep(const std::string& data) {
    std::error_code ec;
    fs::create_directories(options_.downloads_dir, ec);
    if (ec || ::chmod(options_.downloads_dir.c_str(), 0700) != 0) {
      return errors::Fail("The update could not be saved: " + options_.downloads_dir +
                          " cannot be used.");
    }
    auto path = (fs::path(options_.downloads_dir) / kPackageName).string();
    auto partial = path + ".part";
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      ::chmod(partial.c_str(), 0600);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
      if (!out.flush()) {
        fs::remove(partial, ec);
        return errors::Fail("The update could not be saved: the disk refused it.");
      }
    }
    fs::rename(partial, path, ec);
    if (ec) return errors::Fail("The update could not be saved: " + ec.message() + ".");
    return path;
  }

  // Removes an earlier offer: a new download replaces it, whatever its outcome.
  void Forget() {
    std::lock_guard lock(mutex_);
    if (!offered_.empty()) {
      std::error_code ec;
      fs::remove(offered_, ec);
      offered_.clear();
    }
  }

  void StartInstall() {
    std::string package, signature;
    {
      std::lock_guard lock(mutex_);
      package = offered_;
      if (found_) signature = found_->Enclosure.Signature;
    }
    if (package.empty() || busy_.exchange(true)) return;
    auto self = shared_from_this();
    crash::StartGuarded([self, package, signature] {
      auto installed = self->options_.install(package, signature);
      self->busy_ = false;
      if (!installed) {
        spdlog::error("install update: {}", installed.error());
        self->bus_->Emit("app:update:done",
                         "The update could not be installed: " + installed.error().Text());
        return;
      }
      spdlog::info("update installed; restarting");
      self->options_.restart();
    });
  }

  std::shared_ptr<events::EventBus> bus_;
  LinuxUpdaterOptions options_;
  std::atomic<bool> busy_ = false;
  std::atomic<bool> cancel_ = false;
  std::mutex mutex_;
  std::optional<upgrade::Item> found_;
  bool forced_ = false;  // found_ is to be installed without asking
  bool asked_ = false;   // found_ came from a check someone asked for
  std::string offered_;  // the verified package, empty when none
};

}  // namespace

bool IsNewerVersion(std::string_view candidate, std::string_view current) {
  auto ours = Split(current);
  auto theirs = Split(candidate);
  for (size_t i = 0; i < std::max(ours.size(), theirs.size()); ++i) {
    std::string_view a = i < theirs.size() ? theirs[i] : "0";
    std::string_view b = i < ours.size() ? ours[i] : "0";
    auto x = text::ParseInteger<unsigned long long>(a),
         y = text::ParseInteger<unsigned long long>(b);
    if (x && y) {
      if (*x != *y) return *x > *y;
    } else if (a != b) {
      return a > b;
    }
  }
  return false;
}

errors::Status InstallPackage(const std::string& package, const std::string& signature) {
  return runas::RunAs(
      {.path = os::GetSidecarPath("orvald"), .args = {"install-update", package, signature}},
      Platform::kLinux);
}

std::shared_ptr<UpdaterBridge> NewLinuxUpdater(std::shared_ptr<events::EventBus> bus,
                                               LinuxUpdaterOptions options) {
  auto updater = std::make_shared<LinuxUpdater>(std::move(bus), std::move(options));
  updater->Listen();
  return updater;
}

errors::Result<std::shared_ptr<UpdaterBridge>> NewUpdaterBridge(Registry& registry) {
  auto data = os::GetDataPath();
  if (!data) return std::unexpected(data.error());
  auto bus = registry.Invoke<events::EventBus>();
  if (!bus) return std::unexpected(errors::Trace(bus.error()));
  const auto& current = settings::Current();
  return NewLinuxUpdater(*bus, {.downloads_dir = *data + "/updates",
                                .public_key = current.update_public_key,
                                .current_version = current.version,
                                .install = &InstallPackage,
                                .restart = &os::RestartAfterQuit});
}

}  // namespace varnix::upgrade
