// The appcast records read from XML: names by their local part, the strict date form.
#include "upgrade/appcast.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace varnix::upgrade {
namespace {

// Feeds fixed strings to the date parser and the appcast reader and checks both the values they
// give and the input they refuse. RFC1123Time has to keep an instant together with its zone
// offset, because a parsed date must print back as the same text. The feed tests build on that
// form: ParseAppcast turns XML into channel items, and a single unreadable date makes the whole
// parse fail.
TEST(RFC1123Time, ReadsTheNumericZoneFormAndWritesItBack) {
  auto time = RFC1123Time::Parse("Tue, 05 Nov 2024 14:03:09 +0800");
  ASSERT_TRUE(time) << time.error().Text();
  EXPECT_EQ(time->instant.time_since_epoch().count(), 1730786589);
  EXPECT_EQ(time->Format(), "Tue, 05 Nov 2024 14:03:09 +0800");
  auto west = RFC1123Time::Parse("Sun, 31 Dec 2023 23:30:00 -0130");
  ASSERT_TRUE(west);
  EXPECT_EQ(west->Format(), "Sun, 31 Dec 2023 23:30:00 -0130");
  // The zero instant is the first day of year 1, not the Unix epoch, and it still prints with a
  // four-digit year.
  EXPECT_EQ(RFC1123Time{.instant = RFC1123Time::kZero}.Format(), "Mon, 01 Jan 0001 00:00:00 +0000");
}

TEST(RFC1123Time, RefusesEveryOtherForm) {
  // Each text breaks one part of the form, such as a zone name for an offset, a one-digit day, a
  // lower-case month, a leading space, 31 February or hour 24.
  for (const char* text : {"Tue, 05 Nov 2024 14:03:09 GMT", "05 Nov 2024 14:03:09 +0800",
                           "Tue, 5 Nov 2024 14:03:09 +0800", "Tue, 05 nov 2024 14:03:09 +0800",
                           " Tue, 05 Nov 2024 14:03:09 +0800", "Tue, 31 Feb 2024 14:03:09 +0800",
                           "Tue, 05 Nov 2024 24:03:09 +0800", "Tue, 05 Nov 2024 14:03:09 +08:00",
                           "Xyz, 05 Nov 2024 14:03:09 +0800", "2024-11-05T14:03:09+08:00", ""}) {
    EXPECT_FALSE(RFC1123Time::Parse(text)) << text;
  }
}

constexpr const char* kFeed = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
  <channel>
    <title>Nuvrel Network</title>
    <item>
      <title>1.3.7</title>
      <description><![CDATA[<ul><li>Fixes</li></ul>]]></description>
      <pubDate>Mon, 03 Feb 2025 09:30:00 +0800</pubDate>
      <sparkle:version>810</sparkle:version>
      <sparkle:shortVersionString>1.3.7</sparkle:shortVersionString>
      <unknown>ignored</unknown>
      <enclosure url="https://example.test/a.zip" length="48766976" type="application/octet-stream"
                 sparkle:os="macos" sparkle:edSignature="c2ln"/>
    </item>
    <item><title>no date</title></item>
  </channel>
</rss>)";

TEST(Appcast, ReadsItemsByLocalNameInDocumentOrder) {
  auto feed = ParseAppcast(kFeed);
  ASSERT_TRUE(feed) << feed.error().Text();
  EXPECT_EQ(feed->Channel.Title, "Nuvrel Network");
  ASSERT_EQ(feed->Channel.Items.size(), 2u);
  // The item's JSON uses its own key names: sparkle:os becomes "system", sparkle:edSignature
  // becomes "signature", and the length turns from text into a number.
  nlohmann::json first = feed->Channel.Items[0];
  EXPECT_EQ(first, nlohmann::json::parse(R"({
    "version": "810", "shortVersion": "1.3.7", "title": "1.3.7",
    "description": "<ul><li>Fixes</li></ul>", "publicDate": "Mon, 03 Feb 2025 09:30:00 +0800",
    "enclosure": {"url": "https://example.test/a.zip", "length": 48766976, "system": "macos",
                  "signature": "c2ln", "type": "application/octet-stream"}})"));
  // A missing pubDate is allowed and leaves the zero instant, whereas a malformed one fails the
  // feed.
  EXPECT_EQ(feed->Channel.Items[1].PublicDate.instant, RFC1123Time::kZero);
}

TEST(Appcast, OneBadValueOrAnotherDocumentFailsTheWholeFeed) {
  std::string feed = kFeed;
  // Swaps the first match in a fresh copy, so each bad feed differs from the good one in a single
  // place. The searched text must occur in kFeed, or replace throws.
  auto with = [&](std::string_view from, std::string_view to) {
    auto copy = feed;
    copy.replace(copy.find(from), from.size(), to);
    return copy;
  };
  for (const auto& bad :
       {with("+0800</pubDate>", "GMT</pubDate>"), with("length=\"48766976\"", "length=\"-1\""),
        with("length=\"48766976\"", "length=\"\""),
        std::string("<!doctype html><html><body><h1>502</h1></body></html>"),
        std::string("<html><body><h1>502 Bad Gateway</h1></body></html>"), std::string(""),
        std::string("<rss><channel>")}) {
    EXPECT_FALSE(ParseAppcast(bad)) << bad;
  }
}

}  // namespace
}  // namespace varnix::upgrade
