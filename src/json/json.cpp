/*
 * Parses JSON text, converts JSON objects to and from a database column value, and makes short
 * texts of values for errors. ParseLimited hands the parser's events to LimitedBuilder, which
 * checks its limits before nlohmann's DOM builder stores the value; the first refused event stops
 * the parse and its reason becomes the returned error. JSON::Scan applies no such limits and
 * accepts only an object.
 */
#include "json/json.h"

#include <fmt/format.h>

#include <unordered_set>

namespace varnix::json {
namespace {

// The default text form of a column value, as "%v" prints it.
std::string DefaultText(const ColumnValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return "[" + fmt::format("{}", fmt::join(v, " ")) + "]";
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

// Builds the document as nlohmann's own reader does, refusing what passes the limits as soon as it
// is seen: the reader itself is not recursive, so no nesting can exhaust the stack.
class LimitedBuilder {
 public:
  using json = nlohmann::json;
  // `true` makes dom_ throw on a syntax error. It writes through a reference to `result`, which
  // must outlive the builder.
  LimitedBuilder(json& result, ParseLimits limits) : dom_(result, true), limits_(limits) {}

  bool null() { return Count() && dom_.null(); }
  bool boolean(bool value) { return Count() && dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) {
    return Count() && dom_.number_integer(value);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return Count() && dom_.number_unsigned(value);
  }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return Count() && dom_.number_float(value, text);
  }
  bool string(json::string_t& value) { return Count() && dom_.string(value); }
  bool binary(json::binary_t& value) { return Count() && dom_.binary(value); }
  bool start_object(std::size_t size) {
    // The object itself counts as a value, its keys do not: {"a":[1,2]} makes four values and
    // reaches depth 2.
    if (!Count() || !Enter()) return false;
    keys_.emplace_back();
    return dom_.start_object(size);
  }
  bool key(json::string_t& name) {
    // Without this check the later value of a repeated key would replace the earlier one.
    if (!keys_.back().insert(name).second) return Refuse("duplicate key " + errors::Quote(name));
    return dom_.key(name);
  }
  bool end_object() {
    keys_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  // An array pushes no key set: objects inside it push and pop their own, so the back of keys_
  // still belongs to the innermost open object.
  bool start_array(std::size_t size) { return Count() && Enter() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // Throws the reader's own error, of its own type (a parse error, an out-of-range number).
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return dom_.parse_error(position, token, error);
  }

  const std::string& refusal() const { return refusal_; }

 private:
  bool Count() {
    // The limit itself is allowed: with max_values 3 the third value passes and the fourth is
    // refused.
    if (++values_ <= limits_.max_values) return true;
    return Refuse(fmt::format("more than {} values", limits_.max_values));
  }
  bool Enter() {
    if (++depth_ <= limits_.max_depth) return true;
    return Refuse(fmt::format("nested deeper than {} levels", limits_.max_depth));
  }
  bool Refuse(std::string why) {
    refusal_ = std::move(why);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  ParseLimits limits_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  std::vector<std::unordered_set<std::string>> keys_;  // the keys of each open object
  std::string refusal_;
};

}  // namespace

errors::Result<nlohmann::json> ParseLimited(std::string_view text, ParseLimits limits) {
  nlohmann::json result;
  LimitedBuilder builder(result, limits);
  // Not strict: the first value is read and whatever follows it is left alone.
  if (!nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, false)) {
    // Syntax errors leave as exceptions, so false comes only from Refuse, which has set the
    // reason.
    return errors::Fail(builder.refusal());
  }
  return result;
}

std::string Describe(const nlohmann::json& value) {
  constexpr std::size_t kShort = 40;
  // The size is in bytes, before quotes and escapes: a string of 40 bytes is written out, one of
  // 41 gives "string".
  if (value.is_number() || value.is_boolean() || value.is_null() ||
      (value.is_string() && value.get_ref<const std::string&>().size() <= kShort)) {
    return value.dump();
  }
  return value.type_name();
}

errors::Result<Bytes> JSON::Value() const {
  auto text = value_.dump();
  return Bytes(text.begin(), text.end());
}

errors::Status JSON::Scan(const ColumnValue& source) {
  std::string_view text;
  if (const auto* bytes = std::get_if<Bytes>(&source)) {
    text = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  } else if (const auto* str = std::get_if<std::string>(&source)) {
    text = *str;
  } else {
    // Null, numbers and booleans end here with value_ untouched; for a null the message ends in
    // "<nil>".
    return errors::Fail("Failed to unmarshal JSONB value:" + DefaultText(source));
  }
  // With exceptions off, a syntax error yields a discarded value. Unlike in ParseLimited, further
  // text after the first value is an error too.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    // Keeps value_ an object after a failure: scanning "[1]" leaves it empty.
    value_ = nlohmann::json::object();
    return errors::Fail(parsed.is_discarded() ? "invalid JSON text"
                                              : "JSON value is not an object");
  }
  value_ = std::move(parsed);
  return {};
}

std::string StringMember(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return "";
  auto member = object.find(name);
  return member != object.end() && member->is_string() ? member->get<std::string>() : "";
}

}  // namespace varnix::json
