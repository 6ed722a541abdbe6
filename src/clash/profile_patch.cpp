/*
 * Builds the TUN settings and rewrites profile text before the core gets it. PatchProfile loads
 * the YAML, replaces the top-level keys the app controls, and reads its own output back before
 * returning it. TunTemplate supplies the TUN part as JSON, with a device name that
 * calculateInterfaceName picks from the names in use. The functions share no state, so guarding a
 * template that can change is the caller's job.
 */
#include "clash/profile_patch.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>

namespace varnix::clash {

nlohmann::json TunTemplate(std::string_view device) {
  nlohmann::json tun{{"tun",
                      {{"enable", true},
                       {"stack", "gvisor"},
                       {"auto-route", true},
                       {"auto-detect-interface", true},
                       {"endpoint-independent-nat", true},
                       {"inet4-route-address",
                        {"1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/5", "16.0.0.0/4",
                         "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"}},
                       {"inet6-route-address", {"::/1", "8000::/1"}},
                       {"dns-hijack", {"any:53"}}}}};
  if (!device.empty()) tun["tun"]["device"] = device;
  return tun;
}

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
    // Kept apart from signed integers, so values above the int64 maximum survive.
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

// Whether the written text reads back as the core must see it: one "mode", Rule, and no listener
// port. Keys that are themselves mappings can make the writer's text read back otherwise.
bool ReadsBackPatched(const std::string& text) {
  try {
    auto parsed = YAML::Load(text);
    if (!parsed.IsMap()) return false;
    int modes = 0;
    for (const auto& member : parsed) {
      // A key that is a list or mapping cannot be one of the names checked.
      if (!member.first.IsScalar()) continue;
      auto key = member.first.Scalar();
      if (key == "mixed-port" || key == "port" || key == "socks-port") return false;
      if (key == "mode") {
        ++modes;
        if (!member.second.IsScalar() || member.second.Scalar() != "Rule") return false;
      }
    }
    // Two "mode" entries fail even when both say Rule, and so does none.
    return modes == 1;
  } catch (const YAML::Exception&) {
    return false;
  }
}

// The node as YAML text; nothing when the writer fails (it stops mid-way, as on text that is no
// UTF-8) or when what it wrote does not read back as the patched mapping.
std::optional<std::string> EmitMapping(const YAML::Node& node) {
  YAML::Emitter out;
  out << node;
  if (!out.good()) return std::nullopt;
  std::string text = std::string(out.c_str()) + "\n";
  if (!ReadsBackPatched(text)) return std::nullopt;
  return text;
}

}  // namespace

std::string PatchProfile(const std::string& profile, const nlohmann::json* tun) {
  YAML::Node root;
  try {
    root = YAML::Load(profile);
  } catch (const YAML::Exception&) {
    return profile;
  }
  // Empty text loads as null, not as a mapping, so it also comes back unchanged.
  if (!root.IsMap()) return profile;
  // Assigning alone would change one entry and leave a second "mode" in place, which the read-back
  // would then reject.
  RemoveAll(root, "mode");
  root["mode"] = "Rule";
  for (const char* key : {"mixed-port", "port", "socks-port"}) RemoveAll(root, key);
  if (tun != nullptr) {
    // Each template key replaces the profile's whole value without merging: a profile's own "tun"
    // loses settings the template lacks.
    for (const auto& [key, value] : tun->items()) {
      RemoveAll(root, key);
      root[key] = ToYaml(value);
    }
  }
  return EmitMapping(root).value_or("");
}

errors::Status CheckProfile(const std::string& patched) {
  try {
    auto parsed = YAML::Load(patched);
    // An empty text is refused here, which catches the "" PatchProfile gives when it cannot write
    // the mapping.
    if (!parsed.IsMap()) return errors::Fail("the profile is not a YAML mapping");
  } catch (const YAML::Exception& e) {
    return std::unexpected(errors::Trace(errors::Error(e.what())));
  }
  return {};
}

// Picks the lowest free utun number. With lo0, en0, utun0, utun1 and utun3, the numbers 0, 1 and 3
// are marked and the result is utun2. No names at all gives "", and so no device.
std::string calculateInterfaceName(const std::vector<std::string>& interfaces) {
  if (interfaces.empty()) return "";
  // One slot per name is enough: n names can take at most n numbers, so one of 0 to n is free.
  // Higher numbers can be ignored.
  std::vector<bool> used(interfaces.size(), false);
  for (const auto& name : interfaces) {
    if (!name.starts_with("utun") || name.size() == 4) continue;
    auto digits = name.substr(4);
    // At most five digits, so stoul cannot overflow and throw.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5) continue;
    auto number = std::stoul(digits);
    if (number <= 0xffff && number < used.size()) used[number] = true;
  }
  size_t i = 0;
  while (i < used.size() && used[i]) ++i;
  return fmt::format("{}{}", "utun", i);
}

}  // namespace varnix::clash
