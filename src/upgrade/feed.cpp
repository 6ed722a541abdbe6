/*
 * Finds the release to offer and passes update checks on to the platform's updater.
 * FetchLatestSparkleItem downloads the appcast, has it parsed and lets LatestItem choose;
 * FetchLatestVersion reduces that answer to its version text. CheckUpdate does not read the feed
 * itself but calls the bridge it is given.
 */
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

#include "http/client.h"
#include "settings/settings.h"
#include "upgrade/upgrade.h"

namespace varnix::upgrade {
namespace {

std::string Normalised(std::string_view word) {
  auto first = word.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  word = word.substr(first, word.find_last_not_of(" \t\r\n\f\v") - first + 1);
  std::string lower(word);
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
  // have.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace

std::string_view FeedSystem(Platform platform) {
  return platform == Platform::kDarwin ? "macos" : "linux";
}

std::optional<upgrade::Item> LatestItem(std::vector<upgrade::Item> items, Platform platform) {
  std::erase_if(items, [&](const upgrade::Item& item) {
    return Normalised(item.Enclosure.System) != FeedSystem(platform);
  });
  if (items.empty()) return std::nullopt;
  // Among equal dates max_element returns the first, so the order in the feed decides.
  return *std::max_element(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return a.PublicDate.instant < b.PublicDate.instant;
  });
}

errors::Result<std::optional<upgrade::Item>> FetchLatestSparkleItem(Platform platform) {
  auto url = "https://" + settings::Current().update_host + "/appcast.xml";
  auto response = http::BuildRestClient()->Do({.url = url});
  if (!response) return std::unexpected(response.error());
  auto feed = upgrade::ParseAppcast(response->body);
  if (!feed) return std::unexpected(feed.error());
  return LatestItem(std::move(feed->Channel.Items), platform);
}

}  // namespace varnix::upgrade

namespace varnix::upgrade {

errors::Result<std::string> FetchLatestVersion() {
  auto item = upgrade::FetchLatestSparkleItem();
  if (!item) return std::unexpected(item.error());
  // The fetch can succeed without an item for this platform; here that becomes an error.
  if (!*item) return errors::Fail("no latest version found");
  return (*item)->ShortVersion;
}

errors::Result<UpdateState> CheckUpdate(UpdaterBridge& bridge, bool background, bool force) {
  if (bridge.SessionInProgress()) return InProgress;
  if (background) {
    bridge.CheckForUpdatesBackground();
  } else if (force) {
    bridge.ForceUpdate();
  } else {
    bridge.CheckForUpdates();
  }
  // Found says only that the request was handed over, as the bridge calls return nothing. With
  // both flags set, background wins over force.
  return Found;
}

}  // namespace varnix::upgrade
