#include "clash/profile.h"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>

namespace varnix::clash {
namespace {

YAML::Node ToYaml(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      YAML::Node map(YAML::NodeType::Map);
      for (const auto& [key, item] : value.items()) map[key] = ToYaml(item);
      return map;
    }
    case nlohmann::json::value_t::array: {
      YAML::Node list(YAML::NodeType::Sequence);
      for (const auto& item : value) list.push_back(ToYaml(item));
      return list;
    }
    case nlohmann::json::value_t::string:
      return YAML::Node(value.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return YAML::Node(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return YAML::Node(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return YAML::Node(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return YAML::Node(value.get<double>());
    default:
      return YAML::Node(YAML::NodeType::Null);
  }
}

// A key can stand more than once in a mapping's text: every one of them goes.
void RemoveAll(YAML::Node& map, const std::string& key) {
  while (map.remove(key)) {
  }
}

// The node as YAML text; nothing when the writer fails (it stops mid-way, as on text that is no
// UTF-8) or when what it wrote does not read back as a mapping.
std::optional<std::string> EmitMapping(const YAML::Node& node) {
  YAML::Emitter out;
  out << node;
  if (!out.good()) return std::nullopt;
  std::string text = std::string(out.c_str()) + "\n";
  if (!CheckProfile(text)) return std::nullopt;
  return text;
}

}  // namespace

std::string PatchProfile(const std::string& profile, const nlohmann::json* tun_template) {
  YAML::Node root;
  try {
    root = YAML::Load(profile);
  } catch (const YAML::Exception&) {
    return profile;
  }
  if (!root.IsMap()) return profile;
  RemoveAll(root, "mode");
  root["mode"] = "Rule";
  for (const char* key : {"mixed-port", "port", "socks-port"}) RemoveAll(root, key);
  if (tun_template != nullptr) {
    for (const auto& [key, value] : tun_template->items()) {
      RemoveAll(root, key);
      root[key] = ToYaml(value);
    }
  }
  return EmitMapping(root).value_or("");
}

errors::Status CheckProfile(const std::string& patched) {
  try {
    auto parsed = YAML::Load(patched);
    if (!parsed.IsMap()) return errors::Fail("the profile is not a YAML mapping");
  } catch (const YAML::Exception& e) {
    return std::unexpected(errors::Trace(errors::Error(e.what())));
  }
  return {};
}

}  // namespace varnix::clash
