// The update feed: any document as "/appcast.xml", read into items, the newest chosen for each
// platform and answered to the page as JSON; any "pubDate" text read and written back.
#include <nlohmann/json.hpp>

#include "upgrade/appcast.h"
#include "upgrade/upgrade.h"

namespace {

using namespace varnix;

void CheckTime(std::string_view text) {
  auto time = upgrade::RFC1123Time::Parse(text);
  if (!time) return;
  // What is written reads back as the same instant and zone.
  auto again = upgrade::RFC1123Time::Parse(time->Format());
  if (!again || again->instant != time->instant || again->offset != time->offset) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size <= 64) CheckTime(text);  // short inputs stand for a "pubDate" text
  auto feed = upgrade::ParseAppcast(text);
  if (!feed) return 0;
  (void)nlohmann::json(feed->Channel)
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (auto platform : {Platform::kDarwin, Platform::kLinux}) {
    if (auto latest = upgrade::LatestItem(feed->Channel.Items, platform)) {
      (void)nlohmann::json(*latest).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  return 0;
}
