/*
 * Covers the JSON helpers for data that comes from outside. The JSON column type encodes to bytes
 * and scans bytes or text back, and StringMember and Integer read single values with opposite
 * manners: one falls back to empty text, the other throws. ParseLimited bounds depth and size and
 * refuses duplicate keys, and Describe keeps error messages short.
 */
#include "json/json.h"

#include <gtest/gtest.h>

namespace varnix::json {
namespace {

TEST(JsonColumn, ValueEncodesTheObject) {
  JSON value(nlohmann::json{{"a", 1}, {"b", {true, nullptr}}});
  auto bytes = value.Value();
  ASSERT_TRUE(bytes);
  // The encoding is compact, without spaces, so the bytes can be compared directly.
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

// A column value that is neither bytes nor text gives an error that names the value; null is
// written as <nil>.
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
  // After a failed decode the value is an empty object, so a caller can't count on the old content
  // still being there.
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
    // With exceptions turned off, parse returns a discarded value for "not json", and StringMember
    // must answer that with empty text too.
    EXPECT_EQ(StringMember(nlohmann::json::parse(body, nullptr, false), "error"), want) << body;
  }
}

// Outside numbers read into integer fields: only whole numbers in range, never a cast.
TEST(JsonInteger, TakesWholeNumbersInRangeAndRefusesTheRest) {
  EXPECT_EQ(Integer<std::uint16_t>(nlohmann::json::parse("9090")), 9090);
  // 65535 is the largest 16-bit value; 65536 in the refused table is the first one past it.
  EXPECT_EQ(Integer<std::uint16_t>(nlohmann::json::parse("65535")), 65535);
  EXPECT_EQ(Integer<std::int64_t>(nlohmann::json::parse("-5")), -5);
  EXPECT_EQ(Integer<std::int64_t>(nlohmann::json::parse("9223372036854775807")), INT64_MAX);
  // The table mixes numbers out of range with fractions, text and null. 18446744073709551615 fits
  // an unsigned 64-bit integer but not a signed one, so a plain cast would turn it into -1.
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

// Outside JSON is read within limits: what is refused costs no more than its text.
TEST(ParseLimited, ReadsTheFirstValueWithinItsLimits) {
  // Reading stops after the first complete value, so the trailing word is no error.
  auto value = ParseLimited(R"({"a": [1, {"b": null}]} trailing)");
  ASSERT_TRUE(value) << value.error().Text();
  EXPECT_EQ(*value, nlohmann::json::parse(R"({"a": [1, {"b": null}]})"));
  // 65 brackets are one level too deep, while the 64 tried further down still pass. In the last
  // case the inner "a" belongs to another object, so it is the third "a" that repeats a key.
  struct Case {
    std::string text;
    const char* error;
  } refused[] = {
      {std::string(65, '[') + std::string(65, ']'), "nested deeper than 64 levels"},
      {R"({"x":)" + std::string(100'000, '[') + "}", "nested deeper than 64 levels"},
      {R"({"a": 1, "b": {"a": 2}, "a": 3})", "duplicate key \"a\""},
  };
  // The loop writes 100,000 zeros and the closing text adds one more, so the array passes the
  // limit of 100,000 values while staying one level deep.
  std::string wide = "[";
  for (int i = 0; i < 100'000; ++i) wide += "0,";
  wide += "0]";
  auto too_many = ParseLimited(wide);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Text(), "more than 100000 values");
  for (const auto& c : refused) {
    auto parsed = ParseLimited(c.text);
    // Cut to 40 characters because one of these inputs is over 100,000 long.
    ASSERT_FALSE(parsed) << c.text.substr(0, 40);
    EXPECT_EQ(parsed.error().Text(), c.error);
  }
  EXPECT_TRUE(ParseLimited(std::string(64, '[') + std::string(64, ']')));
  // Malformed text throws, whereas a broken limit comes back as an error in the result, so callers
  // have to deal with both.
  EXPECT_THROW((void)ParseLimited("{\"a\": tru}"), nlohmann::json::parse_error);
}

// An error about a value describes it briefly, never by writing all of it out.
TEST(Describe, NumbersAndShortTextAsWrittenTheRestByType) {
  // Numbers and short text are shown as JSON writes them. A string of 41 characters is named by
  // its type, as are arrays and objects whatever their size.
  EXPECT_EQ(Describe(nlohmann::json::parse("3.5")), "3.5");
  EXPECT_EQ(Describe(nlohmann::json("80")), "\"80\"");
  EXPECT_EQ(Describe(nlohmann::json(std::string(41, 'x'))), "string");
  EXPECT_EQ(Describe(nlohmann::json::parse("[[[]]]")), "array");
  EXPECT_EQ(Describe(nlohmann::json::parse(R"({"a": 1})")), "object");
}

}  // namespace
}  // namespace varnix::json
