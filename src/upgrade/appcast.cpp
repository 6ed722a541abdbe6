/*
 * Turns the text of an RSS feed into plain records, and those records into JSON. ParseAppcast
 * loads the XML and descends through ReadChannel and ReadItem to ReadEnclosure, filling one record
 * per element. An unreadable date or length travels back up the same path as an error, so the
 * caller gets a whole feed or none. Unknown elements and attributes are skipped, and missing ones
 * leave the record's defaults. RFC1123Time::Parse and Format are the two directions of the date
 * text, used for reading and for JSON.
 */
#include "upgrade/appcast.h"

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "text/text.h"

namespace varnix::upgrade {
namespace {

using namespace std::chrono;

// Sunday comes first because Format indexes this list with weekday::c_encoding, where Sunday is 0.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
// Indexes start at 0, so Parse adds 1 to a match and Format subtracts 1 from the month.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// "Mon, 02 Jan 2006 15:04:05 -0700"
constexpr std::string_view kLayout = "Www, DD Mmm YYYY hh:mm:ss +zzzz";

template <class List>
int IndexOf(const List& names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// A run of exactly `text.size()` decimal digits.
bool Digits(std::string_view text, int& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars alone would accept "-5", so the last test is what refuses a minus sign.
  return ec == std::errc() && end == text.data() + text.size() &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "sparkle:version" and "version" both give "version". The result is a view into the argument and
// must not outlive it.
std::string_view LocalName(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The element's character data (text and CDATA sections directly inside it).
std::string Text(const pugi::xml_node& node) {
  std::string text;
  for (auto child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
      text += child.value();
  }
  return text;
}

// An empty text, a sign or a number beyond 64 bits fails too, with the same message.
errors::Result<std::uint64_t> ParseLength(std::string_view text) {
  auto value = text::ParseInteger<std::uint64_t>(text);
  if (!value) {
    return errors::Fail("strconv.ParseUint: parsing " + errors::Quote(text) + ": invalid syntax");
  }
  return *value;
}

errors::Result<Enclosure> ReadEnclosure(const pugi::xml_node& node) {
  Enclosure enclosure;
  for (auto attribute : node.attributes()) {
    auto name = LocalName(attribute.name());
    std::string value = attribute.value();
    if (name == "url") enclosure.Url = value;
    if (name == "os") enclosure.System = value;
    if (name == "edSignature") enclosure.Signature = value;
    if (name == "type") enclosure.Type = value;
    if (name == "length") {
      // An absent attribute leaves Length at 0, which the Linux updater refuses before it
      // downloads anything.
      auto length = ParseLength(value);
      if (!length) return std::unexpected(length.error());
      enclosure.Length = *length;
    }
  }
  return enclosure;
}

errors::Result<Item> ReadItem(const pugi::xml_node& node) {
  Item item;
  for (auto child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    auto name = LocalName(child.name());
    if (name == "version") item.Version = Text(child);
    if (name == "shortVersionString") item.ShortVersion = Text(child);
    if (name == "title") item.Title = Text(child);
    if (name == "description") item.Description = Text(child);
    if (name == "pubDate") {
      // Text does not trim and Parse wants an exact length, so a date padded with spaces or line
      // ends is an error. An item without a pubDate keeps year 1, and LatestItem ranks it behind
      // releases with a present-day date.
      auto date = RFC1123Time::Parse(Text(child));
      if (!date) return std::unexpected(date.error());
      item.PublicDate = *date;
    }
    if (name == "enclosure") {
      auto enclosure = ReadEnclosure(child);
      if (!enclosure) return std::unexpected(enclosure.error());
      // A later enclosure replaces an earlier one, so an item ends up describing a single package
      // for a single system.
      item.Enclosure = *enclosure;
    }
  }
  return item;
}

errors::Result<Channel> ReadChannel(const pugi::xml_node& node) {
  Channel channel;
  for (auto child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    auto name = LocalName(child.name());
    if (name == "title") channel.Title = Text(child);
    if (name == "item") {
      auto item = ReadItem(child);
      if (!item) return std::unexpected(item.error());
      channel.Items.push_back(std::move(*item));
    }
  }
  return channel;
}

}  // namespace

errors::Result<RFC1123Time> RFC1123Time::Parse(std::string_view text) {
  auto fail = [&] {
    return errors::Fail("parsing time " + errors::Quote(text) + " as " +
                        errors::Quote("Mon, 02 Jan 2006 15:04:05 -0700") + ": not in that form");
  };
  // The exact length makes every fixed position used below lie inside the text.
  if (text.size() != kLayout.size()) return fail();
  for (size_t i = 0; i < kLayout.size(); ++i) {
    char want = kLayout[i];
    // Only the separators are compared here. The other layout characters are placeholders whose
    // columns are checked below, such as the month at 8 to 10 and the zone sign at 26.
    if ((want == ',' || want == ' ' || want == ':') && text[i] != want) return fail();
  }
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, zone_hours = 0, zone_minutes = 0;
  int month = IndexOf(kMonths, text.substr(8, 3));
  char sign = text[26];
  if (IndexOf(kWeekdays, text.substr(0, 3)) < 0 || month < 0 || !Digits(text.substr(5, 2), day) ||
      !Digits(text.substr(12, 4), year) || !Digits(text.substr(17, 2), hour) ||
      !Digits(text.substr(20, 2), minute) || !Digits(text.substr(23, 2), second) ||
      (sign != '+' && sign != '-') || !Digits(text.substr(27, 2), zone_hours) ||
      !Digits(text.substr(29, 2), zone_minutes)) {
    return fail();
  }
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month + 1)),
                      std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days the month does not have, such as 30 Feb.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59 || zone_minutes > 59) {
    return errors::Fail("parsing time " + errors::Quote(text) + ": value out of range");
  }
  // For "Tue, 05 Nov 2024 14:03:09 +0800" the offset is 480 minutes and the instant 06:03:09 UTC.
  // The sign applies to the sum, so "-0330" becomes -210 minutes.
  minutes offset = hours(zone_hours) + minutes(zone_minutes);
  if (sign == '-') offset = -offset;
  auto local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
  return RFC1123Time{.instant = local - offset, .offset = offset};
}

std::string RFC1123Time::Format() const {
  auto local = instant + offset;
  // Rounding down, not towards zero, finds the start of the day for times before 1970 too, such as
  // kZero.
  auto day_start = floor<days>(local);
  year_month_day date{day_start};
  hh_mm_ss clock{local - day_start};
  weekday week_day{day_start};
  // The sign is printed separately, so the digits come from the absolute value: -210 gives "-",
  // "03" and "30".
  auto zone = offset < minutes(0) ? -offset : offset;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}",
                     kWeekdays[week_day.c_encoding()], static_cast<unsigned>(date.day()),
                     kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count(), offset < minutes(0) ? '-' : '+', zone.count() / 60,
                     zone.count() % 60);
}

errors::Result<ReallySimpleSyndication> ParseAppcast(std::string_view xml) {
  // The nodes belong to this local document; the records copy their strings, so the feed stays
  // valid after it is gone.
  pugi::xml_document document;
  auto parsed = document.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    return errors::Fail(
        fmt::format("XML syntax error at offset {}: {}", parsed.offset, parsed.description()));
  }
  auto root = document.document_element();
  if (LocalName(root.name()) != "rss") {
    return errors::Fail(fmt::format("expected element type <rss> but have <{}>", root.name()));
  }
  ReallySimpleSyndication feed;
  for (auto child : root.children()) {
    // A root without a channel gives a feed with no items, not an error. A later channel replaces
    // an earlier one.
    if (child.type() != pugi::node_element || LocalName(child.name()) != "channel") continue;
    auto channel = ReadChannel(child);
    if (!channel) return std::unexpected(channel.error());
    feed.Channel = std::move(*channel);
  }
  return feed;
}

// The JSON library finds these overloads by argument type, so a nested date, enclosure or list of
// items is converted through them.
void to_json(nlohmann::json& out, const RFC1123Time& time) {
  out = time.Format();
}

void to_json(nlohmann::json& out, const Enclosure& enclosure) {
  out = {{"url", enclosure.Url},
         {"length", enclosure.Length},
         {"system", enclosure.System},
         {"signature", enclosure.Signature},
         {"type", enclosure.Type}};
}

void to_json(nlohmann::json& out, const Item& item) {
  out = {{"version", item.Version},       {"shortVersion", item.ShortVersion},
         {"title", item.Title},           {"description", item.Description},
         {"publicDate", item.PublicDate}, {"enclosure", item.Enclosure}};
}

void to_json(nlohmann::json& out, const Channel& channel) {
  // XMLName is left out of the JSON.
  out = {{"title", channel.Title}, {"items", channel.Items}};
}

}  // namespace varnix::upgrade
