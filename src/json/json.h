// `JSON`: a JSON object with text keys; the body of local API answers and a database column type.
#pragma once

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "errors/errors.h"

namespace varnix::json {

// A value as a database driver hands it over for a column.
using Bytes = std::vector<std::uint8_t>;
using ColumnValue = std::variant<std::nullptr_t, std::int64_t, double, bool, std::string, Bytes>;

class JSON {
 public:
  JSON() : value_(nlohmann::json::object()) {}
  JSON(nlohmann::json value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose

  // The object encoded as JSON.
  errors::Result<Bytes> Value() const;
  // Decodes bytes or text into a new object that replaces this one even when decoding fails.
  errors::Status Scan(const ColumnValue& source);
  // The column data type name reported to the database layer.
  static constexpr const char* DataTypeName() { return "JSON"; }

  const nlohmann::json& Get() const { return value_; }
  nlohmann::json& Get() { return value_; }
  bool operator==(const JSON&) const = default;

 private:
  nlohmann::json value_;
};

// The text of the member `name` of `object`; empty when `object` is no object or the member is
// missing or no string. Answers of peers are read with it, where a missing text is no error.
std::string StringMember(const nlohmann::json& object, const char* name);

// What a parse of outside JSON may build: deeper nesting, more values or a key twice in one
// object is refused before it costs more than the text itself.
struct ParseLimits {
  std::size_t max_depth = 64;
  std::size_t max_values = 100'000;
};

// Parses the first JSON value of `text` (what follows it is ignored, as a stream decoder does)
// within `limits`. A syntax error gives its offset and reason; a limit passed names the limit.
errors::Result<nlohmann::json> ParseLimited(std::string_view text, ParseLimits limits = {});

// A short description of a value for an error text: a number or a short string as written, else
// its type. Never the whole value: an error about a huge or deeply nested value stays small.
std::string Describe(const nlohmann::json& value);

// An integer read as a strict decoder reads it into T: a number with a fraction part, or one
// beyond T's range, is a type error (thrown as nlohmann's own, like a member of the wrong type),
// never a cast that wraps or is undefined.
template <std::integral T>
T Integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (std::in_range<T>(number)) return static_cast<T>(number);
  } else if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    if (std::in_range<T>(number)) return static_cast<T>(number);
  }
  throw nlohmann::json::type_error::create(302,
                                           "cannot read " + Describe(value) + " as an integer of " +
                                               std::to_string(sizeof(T) * 8) + " bits",
                                           &value);
}

inline void to_json(nlohmann::json& out, const JSON& in) {
  out = in.Get();
}
inline void from_json(const nlohmann::json& in, JSON& out) {
  out = JSON(in);
}

}  // namespace varnix::json
