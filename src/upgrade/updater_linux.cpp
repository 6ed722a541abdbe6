#include "upgrade/updater_linux.h"

#include <sodium.h>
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

bool ExecutableOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    auto colon = std::min(dirs.find(':', start), dirs.size());
    auto dir = dirs.substr(start, colon - start);
    if (!dir.empty() && ::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
    start = colon + 1;
  }
  return false;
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
  }

  void CheckForUpdates() override { StartSession(false); }
  void CheckForUpdatesBackground() override { StartSession(false); }
  void ForceUpdate() override { StartSession(true); }
  bool SessionInProgress() override { return busy_; }

 private:
  // One session at a time: a check and, when a newer package exists, its download.
  void StartSession(bool force) {
    if (busy_.exchange(true)) return;
    auto self = shared_from_this();
    crash::StartGuarded([self, force] {
      self->Check(force);
      self->busy_ = false;
    });
  }

  void Check(bool force) {
    auto item = upgrade::FetchLatestSparkleItem(Platform::kLinux);
    if (!item) {
      spdlog::error("update check: {}", item.error());
      return;
    }
    if (!*item || !IsNewerVersion((*item)->ShortVersion, options_.current_version)) {
      spdlog::info("update check: {} is the newest version", options_.current_version);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      found_ = **item;
    }
    bus_->Emit("app:update:info", JsonText({{"short", options_.current_version},
                                            {"update",
                                             {{"description", (*item)->Description},
                                              {"shortVersion", (*item)->ShortVersion}}}}));
    if (force) bus_->Emit("app:update:force_start", nullptr);
    Download(**item);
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
    std::string package;
    {
      std::lock_guard lock(mutex_);
      package = offered_;
    }
    if (package.empty() || busy_.exchange(true)) return;
    auto self = shared_from_this();
    crash::StartGuarded([self, package] {
      auto installed = self->options_.install(package);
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

errors::Status VerifySignature(std::string_view data, std::string_view signature_base64,
                               std::string_view public_key_base64) {
  if (sodium_init() < 0) return errors::Fail("libsodium cannot start");
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  unsigned char signature[crypto_sign_BYTES];
  size_t key_size = 0, signature_size = 0;
  if (sodium_base642bin(key, sizeof key, public_key_base64.data(), public_key_base64.size(),
                        nullptr, &key_size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      key_size != sizeof key) {
    return errors::Fail("the update key is not a base64 Ed25519 public key");
  }
  if (sodium_base642bin(signature, sizeof signature, signature_base64.data(),
                        signature_base64.size(), nullptr, &signature_size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      signature_size != sizeof signature) {
    return errors::Fail("the feed's edSignature is not a base64 Ed25519 signature");
  }
  if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size(), key) != 0) {
    return errors::Fail("the signature does not match the package and the update key");
  }
  return {};
}

errors::Status InstallPackage(const std::string& package) {
  run::Command command{.path = "apt-get", .args = {"install", package}};
  if (!ExecutableOnPath("apt-get")) command = {.path = "dpkg", .args = {"-i", package}};
  return runas::RunAs(command, Platform::kLinux);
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
                                .restart = [] {
                                  os::Restart();
                                  spdlog::default_logger()->flush();
                                  ::_exit(0);
                                }});
}

}  // namespace varnix::upgrade
