#include "json/json.h"

#include <gtest/gtest.h>

namespace varnix::json {
namespace {

TEST(JsonColumn, ValueEncodesTheObject) {
  JSON value(nlohmann::json{{"a", 1}, {"b", {true, nullptr}}});
  auto bytes = value.Value();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), R"({"a":1,"b":[true,null]})");
  EXPECT_STREQ(JSON::DataTypeName(), "JSON");
}

TEST(JsonColumn, ScanAcceptsBytesAndText) {
  JSON value;
  std::string text = R"({"k":"v"})";
  ASSERT_TRUE(value.Scan(Bytes(text.begin(), text.end())));
  EXPECT_EQ(value.Get()["k"], "v");
  ASSERT_TRUE(value.Scan(std::string(R"({"n":2})")));
  EXPECT_EQ(value.Get(), nlohmann::json({{"n", 2}}));
}

TEST(JsonColumn, ScanOfOtherTypesFailsWithTheValue) {
  struct Case {
    ColumnValue source;
    std::string want;
  } cases[] = {
      {std::int64_t{42}, "Failed to unmarshal JSONB value:42"},
      {true, "Failed to unmarshal JSONB value:true"},
      {nullptr, "Failed to unmarshal JSONB value:<nil>"},
  };
  for (const auto& c : cases) {
    JSON value(nlohmann::json{{"old", 1}});
    auto status = value.Scan(c.source);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), c.want);
  }
}

TEST(JsonColumn, FailedDecodeStillReplacesTheValue) {
  JSON value(nlohmann::json{{"old", 1}});
  EXPECT_FALSE(value.Scan(std::string("{broken")));
  EXPECT_EQ(value.Get(), nlohmann::json::object());
}

TEST(StringMember, TextOrEmpty) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"error":"denied"})", "denied"},
      {R"({"error":""})", ""},
      {R"({"error":42})", ""},
      {R"({"other":"x"})", ""},
      {R"(["error"])", ""},
      {"not json", ""},
  };
  for (const auto& [body, want] : cases) {
    EXPECT_EQ(StringMember(nlohmann::json::parse(body, nullptr, false), "error"), want) << body;
  }
}

// Outside numbers read into integer fields: only whole numbers in range, never a cast.
TEST(JsonInteger, TakesWholeNumbersInRangeAndRefusesTheRest) {
  EXPECT_EQ(Integer<std::uint16_t>(nlohmann::json::parse("9090")), 9090);
  EXPECT_EQ(Integer<std::uint16_t>(nlohmann::json::parse("65535")), 65535);
  EXPECT_EQ(Integer<std::int64_t>(nlohmann::json::parse("-5")), -5);
  EXPECT_EQ(Integer<std::int64_t>(nlohmann::json::parse("9223372036854775807")), INT64_MAX);
  struct Case {
    const char* text;
    bool as_port;  // else as a 64-bit signed integer
  } refused[] = {
      {"65536", true},  {"-1", true},   {"9.07778e+41", true},           {"3.5", true},
      {"\"80\"", true}, {"null", true}, {"18446744073709551615", false}, {"1e300", false},
  };
  for (const auto& c : refused) {
    auto value = nlohmann::json::parse(c.text);
    if (c.as_port) {
      EXPECT_THROW(Integer<std::uint16_t>(value), nlohmann::json::type_error) << c.text;
    } else {
      EXPECT_THROW(Integer<std::int64_t>(value), nlohmann::json::type_error) << c.text;
    }
  }
}

}  // namespace
}  // namespace varnix::json
