// Profile patching: any profile text, with and without the TUN template, is patched as the core
// must get it; a YAML mapping reaches the core in Rule mode without listener ports, or not at all.
#include <fuzzer/FuzzedDataProvider.h>
#include <yaml-cpp/yaml.h>

#include <optional>

#include "clash/profile_patch.h"

namespace {

std::optional<YAML::Node> Mapping(const std::string& text) {
  try {
    auto node = YAML::Load(text);
    if (node.IsMap()) return node;
  } catch (const YAML::Exception&) {
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const nlohmann::json tun_template = {{"tun",
                                               {{"enable", true},
                                                {"stack", "gvisor"},
                                                {"device", "utun3"},
                                                {"inet6-route-address", {"::/1", "8000::/1"}},
                                                {"dns-hijack", {"any:53"}}}}};
  FuzzedDataProvider input(data, size);
  bool tun = input.ConsumeBool();
  auto profile = input.ConsumeRemainingBytesAsString();
  auto patched = varnix::clash::PatchProfile(profile, tun ? &tun_template : nullptr);
  auto checked = varnix::clash::CheckProfile(patched);
  if (!Mapping(profile)) return 0;
  // A mapping the user gave reaches the core in Rule mode without listener ports, or not at all.
  if (patched.empty()) return 0;
  auto mapping = Mapping(patched);
  if (!checked || !mapping) __builtin_trap();
  if ((*mapping)["mode"].as<std::string>("") != "Rule") __builtin_trap();
  // Keys can repeat in a text: count them all.
  int modes = 0;
  for (const auto& member : *mapping) {
    auto key = member.first.as<std::string>("");
    if (key == "mode") ++modes;
    if (key == "mixed-port" || key == "port" || key == "socks-port") __builtin_trap();
  }
  if (modes != 1) __builtin_trap();
  return 0;
}
