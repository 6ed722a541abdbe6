// The appcast records: the update feed's RSS document with the updater framework's additions.
// Element and attribute names match by their local name, whatever namespace prefix they carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace varnix::upgrade {

// A point in time written "Tue, 05 Nov 2024 14:03:09 +0800": English weekday and month, a numeric
// zone. Any other form (a zone name, a missing weekday) is an error.
struct RFC1123Time {
  std::chrono::sys_seconds instant{};  // the zero value is the earliest time (year 1)
  std::chrono::minutes offset{0};      // the zone offset the text was written with

  static constexpr std::chrono::sys_seconds kZero{std::chrono::seconds(-62135596800)};
  static errors::Result<RFC1123Time> Parse(std::string_view text);
  std::string Format() const;
};

struct Enclosure {
  std::string Url;
  std::uint64_t Length = 0;
  std::string System;     // "os"
  std::string Signature;  // "edSignature", base64
  std::string Type;
};

struct Item {
  std::string Version;       // build number
  std::string ShortVersion;  // dotted version shown to users
  std::string Title;
  std::string Description;
  RFC1123Time PublicDate{.instant = RFC1123Time::kZero};
  upgrade::Enclosure Enclosure;
};

struct Channel {
  std::string XMLName = "channel";
  std::string Title;
  std::vector<Item> Items;
};

struct ReallySimpleSyndication {
  std::string XMLName = "rss";
  upgrade::Channel Channel;
};

// The whole document; a malformed document, another root element, or one bad "pubDate" or
// "length" is an error.
errors::Result<ReallySimpleSyndication> ParseAppcast(std::string_view xml);

void to_json(nlohmann::json& out, const RFC1123Time& time);
void to_json(nlohmann::json& out, const Enclosure& enclosure);
void to_json(nlohmann::json& out, const Item& item);
void to_json(nlohmann::json& out, const Channel& channel);

}  // namespace varnix::upgrade
