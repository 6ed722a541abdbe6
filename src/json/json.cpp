#include "json/json.h"

#include <fmt/format.h>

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

}  // namespace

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
    return errors::Fail("Failed to unmarshal JSONB value:" + DefaultText(source));
  }
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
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
